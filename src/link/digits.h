// SPDX-License-Identifier: Apache-2.0
// Packed digit strings: decimal digits two per byte, the first in the high
// nibble, with 0xF as filler and end mark. An extension always takes three bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/byte_text.h"

namespace pbx {

inline constexpr std::size_t kExtensionBytes = 3;
using PackedExtension = std::array<std::uint8_t, kExtensionBytes>;

// Packs up to six characters of `text` (blanks around it removed) into three
// bytes. Digits give their value; other characters are not refused and give
// what the packing rule makes of their codes.
PackedExtension EncodeDigits(std::string_view text);

// A decoded digit text of at most Bytes packed bytes, always terminated.
template <std::size_t Bytes>
struct DigitText {
  char text[2 * Bytes + 1]{};
  std::size_t size = 0;
  const char* c_str() const { return text; }
  std::string_view view() const { return {text, size}; }
};

// Decodes at most Bytes bytes of `bytes` (fewer when the span is shorter).
template <std::size_t Bytes>
DigitText<Bytes> DecodeDigits(std::span<const std::uint8_t> bytes) {
  DigitText<Bytes> out;
  ForEachDigit(bytes.first(bytes.size() < Bytes ? bytes.size() : Bytes),
               [&out](char c) { out.text[out.size++] = c; });
  out.text[out.size] = '\0';
  return out;
}

}  // namespace pbx
