// SPDX-License-Identifier: Apache-2.0
#include "link/digits.h"

namespace pbx {
namespace {

constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

PackedExtension EncodeDigits(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);

  PackedExtension out{0xFF, 0xFF, 0xFF};
  const std::size_t taken = text.size() < 2 * kExtensionBytes ? text.size() : 2 * kExtensionBytes;
  for (std::size_t i = 0; i < taken; ++i) {
    const auto code = static_cast<std::uint8_t>(text[i]);
    std::uint8_t& byte = out[i / 2];
    if (i % 2 == 0) {
      byte = static_cast<std::uint8_t>(code << 4);  // the code's low four bits, high nibble
    } else {
      byte = static_cast<std::uint8_t>(byte | static_cast<std::uint8_t>(code - 0x30));
    }
  }
  if (taken % 2 == 1) out[taken / 2] |= 0x0F;
  return out;
}

}  // namespace pbx
