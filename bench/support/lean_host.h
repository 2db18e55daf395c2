// SPDX-License-Identifier: Apache-2.0
// A host for benchmarks: every callback answers at once and only counts, so what
// is measured is the driver. The line is whatever the benchmark wires in (a byte
// stream in memory, a simulated exchange, a pseudo-terminal).
#pragma once

#include <cstdint>
#include <functional>

#include "pbxdriver/pbxdriver.h"

namespace pbx::bench {

struct HostCounts {
  std::int64_t logLines = 0;
  std::int64_t callRecords = 0;
  std::int64_t otherRecords = 0;  // room status, wake-up, alarm, class
  std::int64_t events = 0;        // wake-up and alarm events
  std::int64_t writes = 0;
  std::int64_t bytesWritten = 0;
  std::int64_t bytesRead = 0;
  std::int64_t readTimeouts = 0;
  std::int64_t requests = 0;  // GetNextRequest calls
  std::int64_t linkFailures = 0;
};

class LeanHost {
 public:
  LeanHost();
  LeanHost(const LeanHost&) = delete;
  LeanHost& operator=(const LeanHost&) = delete;

  HostInterface block{};
  const HostInterface& host() const { return block; }
  HostCounts counts;

  // The line. readByte answers like the host's ReadByte; unset, every read fails.
  std::function<std::int32_t(std::uint8_t*)> readByte;
  // Unset, every write succeeds and the bytes are dropped.
  std::function<std::int32_t(const std::uint8_t*, std::int32_t)> writeBytes;
  std::function<void(int)> lineControl;
  // Asked at every StopRequested; unset, the run never stops by itself.
  std::function<bool()> stop;
  // Told of every call record posted and every log line, on the driver's thread.
  std::function<void()> onCallRecord;
  std::function<void(const char*)> onLog;
};

// A line that serves the same bytes over and over, for the receiver.
struct RepeatingStream {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::size_t next = 0;

  std::int32_t Read(std::uint8_t* byte) {
    *byte = bytes[next];
    next = next + 1 == size ? 0 : next + 1;
    return PBX_IO_OK;
  }
};

}  // namespace pbx::bench
