// SPDX-License-Identifier: Apache-2.0
#include "link/frame.h"

namespace pbx {

std::size_t BuildFrame(std::uint8_t type, std::span<const std::uint8_t> data,
                       std::span<std::uint8_t> out) {
  const auto lm = static_cast<std::uint16_t>(data.size() + kLengthExtra);
  const auto lmNeg = static_cast<std::uint16_t>(~lm);
  std::size_t at = 0;
  for (std::size_t i = 0; i < kPreambleLength; ++i)
    out[at++] = kPreambleByte;
  out[at++] = kStartByte;
  const std::size_t summed = at;
  out[at++] = static_cast<std::uint8_t>(lm & 0xFF);
  out[at++] = static_cast<std::uint8_t>(lm >> 8);
  out[at++] = static_cast<std::uint8_t>(lmNeg & 0xFF);
  out[at++] = static_cast<std::uint8_t>(lmNeg >> 8);
  out[at++] = kBlockByte;
  out[at++] = kBlockByte;
  out[at++] = type;
  for (const std::uint8_t b : data)
    out[at++] = b;
  out[at] = SumBytes(out.subspan(summed, at - summed));
  return at + 1;
}

}  // namespace pbx
