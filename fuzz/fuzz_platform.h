// SPDX-License-Identifier: Apache-2.0
// A platform and a byte source for the fuzz targets: virtual time, files that
// swallow what is written, and the host's ReadByte answers taken from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/platform.h"

namespace pbx::fuzz {

inline std::int64_t virtualMs = 0;

inline const Platform kFuzzPlatform{
    .sleepMs = [](std::uint32_t ms) { virtualMs += ms; },
    .raiseTimerResolution = [] {},
    .restoreTimerResolution = [] {},
    .localNow =
        [] {
          const std::int64_t s = virtualMs / 1000;
          return DateParts{2026,
                           12,
                           22,
                           static_cast<int>(s / 3600 % 24),
                           static_cast<int>(s / 60 % 60),
                           static_cast<int>(s % 60)};
        },
    .executableDirectory = [] { return "/nonexistent"; },
    .pathSeparator = '/',
    .traceFailureOncePerStretch = false,
    .openShared = [](const char*) -> FileHandle { return 3; },
    .seekEnd = [](FileHandle) { return true; },
    .write = [](FileHandle, const void*, std::size_t) { return true; },
    .close = [](FileHandle) {},
    .environment = [](const char*, char*, std::size_t) { return pbx::kNotSet; },
    .environmentPath = [](const char*, char*, std::size_t) { return pbx::kNotSet; },
    .allocate = [](std::size_t n) { return std::malloc(n == 0 ? 1 : n); },
    .release = [](void* p) { std::free(p); },
};

// Reads the input as the line: a byte is delivered as it is, except the escape
// 0xA5, whose next byte picks a ReadByte result (0 a literal 0xA5, 1 a time-out,
// 2 the abort value, anything else a read error of that value).
struct ScriptedLine {
  std::span<const std::uint8_t> input;
  std::size_t at = 0;

  bool done() const { return at >= input.size(); }
  std::int32_t Next(std::uint8_t* byte) {
    if (done()) return 1;
    const std::uint8_t b = input[at++];
    if (b != 0xA5 || done()) {
      *byte = b;
      return 0;
    }
    const std::uint8_t code = input[at++];
    if (code == 0) {
      *byte = 0xA5;
      return 0;
    }
    if (code == 1) return 1;
    if (code == 2) return -99;
    return code;
  }
};

}  // namespace pbx::fuzz
