// Packed digit strings: decimal digits two per byte, the first in the high
// nibble, with 0xF as filler and end mark. An extension always takes three bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pbx {

inline constexpr std::size_t kExtensionBytes = 3;
using PackedExtension = std::array<std::uint8_t, kExtensionBytes>;

// Packs up to six characters of `text` (blanks around it removed) into three
// bytes. Digits give their value; other characters are not refused and give
// what the packing rule makes of their codes.
PackedExtension EncodeDigits(std::string_view text);

// Calls emit(char) for each nibble of `bytes`, high nibble first, up to the first
// nibble 0xF: '0'..'9' for 0..9 and ':' ';' '<' '=' '>' for 0xA..0xE.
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
