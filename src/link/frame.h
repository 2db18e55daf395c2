// SPDX-License-Identifier: Apache-2.0
// The packet frame, the same in both directions:
//
//   ED ED ED ED ED ED ED  12  LM(lo hi)  LM_NEG(lo hi)  01 01  type  data...  checksum
//
// LM = data length + 4 counts the bytes after LM_NEG (two block bytes, the type,
// the data and the checksum); LM_NEG is its 16-bit complement. The checksum is the
// sum modulo 256 of every byte from LM up to the last data byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pbx {

inline constexpr std::uint8_t kPreambleByte = 0xED;
inline constexpr std::size_t kPreambleLength = 7;
inline constexpr std::uint8_t kStartByte = 0x12;
inline constexpr std::uint8_t kBlockByte = 0x01;
inline constexpr std::size_t kFrameOverhead = 16;  // a frame is 16 + n bytes
inline constexpr std::size_t kLengthExtra = 4;     // LM = n + 4
inline constexpr std::size_t kTypeOffset = 14;     // of the type byte within a frame

// The longest data part a frame built here may carry (the driver sends at most 10).
inline constexpr std::size_t kMaxSendData = 255;
inline constexpr std::size_t kMaxSendFrame = kFrameOverhead + kMaxSendData;

// Sum modulo 256, the frame's checksum arithmetic.
constexpr std::uint8_t SumBytes(std::span<const std::uint8_t> bytes, std::uint8_t start = 0) {
  unsigned sum = start;
  for (const std::uint8_t b : bytes)
    sum += b;
  return static_cast<std::uint8_t>(sum);
}

// Writes the frame of `type` and `data` into `out`, which holds at least
// kFrameOverhead + data.size() bytes; returns the frame's length.
std::size_t BuildFrame(std::uint8_t type, std::span<const std::uint8_t> data,
                       std::span<std::uint8_t> out);

}  // namespace pbx
