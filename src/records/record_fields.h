// Fields that several record layouts share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ole_datetime.h"

namespace pbx {

// A 16-bit little-endian number at `at`.
inline int Word(std::span<const std::uint8_t> data, std::size_t at) {
  return data[at] | (data[at + 1] << 8);
}

// Day, month, year (16-bit, full), hour and minute in data bytes 0 to 5, as the
// call, alarm, wake-up and room-status records all begin. Not checked here: an
// impossible date gives an invalid date-time. Needs six bytes.
inline PbxDateTime RecordDateTime(std::span<const std::uint8_t> data) {
  return MakeDateTime(Word(data, 2), data[1], data[0], data[4], data[5], 0);
}

}  // namespace pbx
