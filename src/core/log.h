// SPDX-License-Identifier: Apache-2.0
// The operator log: one fixed sentence with its fields, stamped with a date-time,
// through the host's Log callback.
#pragma once

#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "core/sentence.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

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
