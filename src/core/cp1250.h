// SPDX-License-Identifier: Apache-2.0
// Compile-time conversion of UTF-8 text to Windows-1250, the code page of every
// text the driver hands the host. The sentences stay readable in the source; a
// character outside the code page stops the build.
#pragma once

#include <cstddef>

namespace pbx {

namespace cp1250_detail {

struct Mapping {
  char32_t code;
  unsigned char byte;
};

// The letters above ASCII that the driver's sentences use, and their neighbours.
inline constexpr Mapping kMap[] = {
    {U'Š', 0x8A}, {U'Ś', 0x8C}, {U'Ť', 0x8D}, {U'Ž', 0x8E}, {U'Ź', 0x8F}, {U'š', 0x9A},
    {U'ś', 0x9C}, {U'ť', 0x9D}, {U'ž', 0x9E}, {U'ź', 0x9F}, {U'Č', 0xC8}, {U'Ć', 0xC6},
    {U'Đ', 0xD0}, {U'č', 0xE8}, {U'ć', 0xE6}, {U'đ', 0xF0}, {U'Ł', 0xA3}, {U'ł', 0xB3},
    {U'Á', 0xC1}, {U'á', 0xE1}, {U'É', 0xC9}, {U'é', 0xE9}, {U'Í', 0xCD}, {U'í', 0xED},
    {U'Ó', 0xD3}, {U'ó', 0xF3}, {U'Ú', 0xDA}, {U'ú', 0xFA}, {U'Ü', 0xDC}, {U'ü', 0xFC},
};

consteval unsigned char Encode(char32_t code) {
  if (code < 0x80) return static_cast<unsigned char>(code);
  for (const Mapping& m : kMap) {
    if (m.code == code) return m.byte;
  }
  throw "character not in Windows-1250";  // stops the build
}

}  // namespace cp1250_detail

// A null-terminated Windows-1250 text converted from a UTF-8 literal.
template <std::size_t N>
struct Cp1250Text {
  char bytes[N]{};
  std::size_t size = 0;

  consteval explicit Cp1250Text(const char8_t (&utf8)[N]) {
    std::size_t i = 0;
    while (i + 1 < N) {
      const unsigned char lead = static_cast<unsigned char>(utf8[i]);
      char32_t code = 0;
      std::size_t extra = 0;
      if (lead < 0x80) {
        code = lead;
      } else if ((lead & 0xE0) == 0xC0) {
        code = lead & 0x1F;
        extra = 1;
      } else if ((lead & 0xF0) == 0xE0) {
        code = lead & 0x0F;
        extra = 2;
      } else {
        throw "unsupported UTF-8 sequence";
      }
      for (std::size_t k = 1; k <= extra; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      }
      i += extra + 1;
      bytes[size++] = static_cast<char>(cp1250_detail::Encode(code));
    }
    bytes[size] = '\0';
  }

  constexpr const char* c_str() const { return bytes; }
};

}  // namespace pbx
