// SPDX-License-Identifier: Apache-2.0
#include "host/desk/http_text.h"

namespace pbx::host {

// Walks the text one character at a time: the lead byte sets the length and may narrow the range
// of the second byte, while later bytes need only be 0x80 to 0xBF. Empty text passes.
bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are refused below: they could only spell values under 0x80 in overlong form.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // Must come before the loop, which reads up to text[i + length - 1].
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

bool FitsLimit(std::string_view contentLength, std::size_t limit) {
  // Eighteen digits stay below 10^18, so value cannot overflow a 64-bit size_t.
  if (contentLength.empty() || contentLength.size() > 18) return false;
  std::size_t value = 0;
  for (const char c : contentLength) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value <= limit;
}

}  // namespace pbx::host
