// SPDX-License-Identifier: Apache-2.0
// Fields that several record layouts share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ole_datetime.h"

namespace pbx {

// The date-time with which the call, alarm, wake-up and room-status records
// begin: day, month, the full year as a 16-bit little-endian number, hour and
// minute, in data bytes 0 to 5.
struct StampLayout {
  static constexpr std::size_t kDay = 0;
  static constexpr std::size_t kMonth = 1;
  static constexpr std::size_t kYear = 2;  // two bytes
  static constexpr std::size_t kHour = 4;
  static constexpr std::size_t kMinute = 5;
  static constexpr std::size_t kBytes = 6;
};

// A 16-bit little-endian number at `at`.
inline int Word(std::span<const std::uint8_t> data, std::size_t at) {
  return data[at] | (data[at + 1] << 8);
}

// The record's date-time. Not checked here: an impossible date gives an invalid
// date-time. Needs StampLayout::kBytes bytes.
inline PbxDateTime RecordDateTime(std::span<const std::uint8_t> data) {
  return MakeDateTime(Word(data, StampLayout::kYear), data[StampLayout::kMonth],
                      data[StampLayout::kDay], data[StampLayout::kHour], data[StampLayout::kMinute],
                      0);
}

}  // namespace pbx
