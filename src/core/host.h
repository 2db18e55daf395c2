// Small helpers over the host's block: settings, texts of the request slot and
// the operator log. Every callback is reached through the block, with the host
// context first.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/sentence.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

// A setting is read as a 32-bit number each time it is used.
constexpr int Setting(std::intptr_t slot) {
  return static_cast<int>(static_cast<std::int32_t>(slot));
}

inline bool StopRequested(const HostInterface& host) {
  return host.StopRequested(host.hostContext) != 0;
}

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

// The longest operator line; a longer one is cut, never overflowed.
inline constexpr std::size_t kMaxLogLine = 512;

// Logs a sentence with its fields, stamped with `when`.
template <std::size_t N, typename... Args>
void Log(const HostInterface& host, const PbxDateTime& when, const Sentence<N, Args...>& sentence,
         std::type_identity_t<Args>... args) {
  if constexpr (sizeof...(Args) == 0) {
    host.Log(host.hostContext, &when, sentence.text.c_str());
  } else {
    char line[kMaxLogLine];
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    std::snprintf(line, sizeof line, sentence.text.c_str(), args...);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    host.Log(host.hostContext, &when, line);
  }
}

}  // namespace pbx
