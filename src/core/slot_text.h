// SPDX-License-Identifier: Apache-2.0
// Texts of the request slot and bounded copies of texts: the host may leave a
// field unterminated, so every text is read within its size.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "pbxdriver/pbxdriver.h"

namespace pbx {

// A text field of the slot, read within its size whether or not the host ended it.
inline std::string_view FieldText(const char (&field)[PBX_TEXT_SIZE]) {
  const void* end = std::memchr(field, '\0', PBX_TEXT_SIZE);
  return {field, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - field)
                                : std::size_t{PBX_TEXT_SIZE}};
}

// A terminated copy of a bounded text, for callbacks and log fields.
template <std::size_t Capacity>
struct BoundedText {
  char text[Capacity + 1]{};

  BoundedText() = default;
  explicit BoundedText(std::string_view s) {
    const std::size_t n = s.size() < Capacity ? s.size() : Capacity;
    if (n > 0) std::memcpy(text, s.data(), n);
    text[n] = '\0';
  }
  const char* c_str() const { return text; }
};
using SlotText = BoundedText<PBX_TEXT_SIZE>;

// Sets a text field of the slot (the driver's own codes are short).
inline void SetField(char (&field)[PBX_TEXT_SIZE], std::string_view value) {
  const std::size_t n = value.size() < PBX_TEXT_SIZE ? value.size() : PBX_TEXT_SIZE - 1;
  std::memcpy(field, value.data(), n);
  std::memset(field + n, 0, PBX_TEXT_SIZE - n);
}

}  // namespace pbx
