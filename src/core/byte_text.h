// SPDX-License-Identifier: Apache-2.0
// Bytes as the driver's files show them: two hexadecimal digits each, or the
// packed decimal digits they hold.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pbx {

// The byte as two upper-case hexadecimal digits.
constexpr std::array<char, 2> HexDigitsOf(std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

// Calls emit(char) for each nibble of `bytes`, high nibble first, up to the first
// nibble 0xF: '0'..'9' for 0..9 and ':' ';' '<' '=' '>' for 0xA..0xE. Packed
// digits are read this way, and the trace shows every packet so.
template <typename Emit>
constexpr void ForEachDigit(std::span<const std::uint8_t> bytes, Emit&& emit) {
  for (const std::uint8_t b : bytes) {
    const std::uint8_t high = b >> 4;
    if (high == 0xF) return;
    emit(static_cast<char>('0' + high));
    const std::uint8_t low = b & 0x0F;
    if (low == 0xF) return;
    emit(static_cast<char>('0' + low));
  }
}

}  // namespace pbx
