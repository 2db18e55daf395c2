// SPDX-License-Identifier: Apache-2.0
// A log sentence: its Windows-1250 bytes and the types of its printf fields.
//
// MakeSentence<Args...>(u8"...") checks at compile time that the sentence's
// conversions match Args one by one: %s takes a const char*, %d %x %X %c an int.
// A sentence that does not match its arguments does not build.
#pragma once

#include <cstddef>
#include <type_traits>

#include "core/cp1250.h"

namespace pbx {

template <std::size_t N, typename... Args>
struct Sentence {
  Cp1250Text<N> text;
};

namespace sentence_detail {

enum class Field { kText, kNumber };

template <typename T>
consteval Field FieldOf() {
  static_assert(std::is_same_v<T, const char*> || std::is_same_v<T, int>,
                "sentence fields are const char* or int");
  return std::is_same_v<T, const char*> ? Field::kText : Field::kNumber;
}

template <std::size_t N, typename... Args>
consteval bool FieldsMatch(const char8_t (&s)[N]) {
  constexpr Field expected[] = {FieldOf<Args>()..., Field::kText};  // sentinel keeps it non-empty
  std::size_t used = 0;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (s[i] != u8'%') continue;
    ++i;
    if (s[i] == u8'%') continue;
    while (s[i] == u8'0' || s[i] == u8'-' || (s[i] >= u8'1' && s[i] <= u8'9'))
      ++i;
    Field got;
    switch (s[i]) {
      case u8's':
        got = Field::kText;
        break;
      case u8'd':
      case u8'x':
      case u8'X':
      case u8'c':
        got = Field::kNumber;
        break;
      default:
        return false;
    }
    if (used >= sizeof...(Args) || expected[used] != got) return false;
    ++used;
  }
  return used == sizeof...(Args);
}

}  // namespace sentence_detail

template <typename... Args, std::size_t N>
consteval Sentence<N, Args...> MakeSentence(const char8_t (&utf8)[N]) {
  if (!sentence_detail::FieldsMatch<N, Args...>(utf8)) throw "fields do not match the arguments";
  return Sentence<N, Args...>{Cp1250Text<N>(utf8)};
}

}  // namespace pbx
