// SPDX-License-Identifier: Apache-2.0
// The host's block: its settings and its stop request. Every callback is reached
// through the block, with the host context first.
#pragma once

#include <cstdint>

#include "pbxdriver/pbxdriver.h"

namespace pbx {

// A setting is read as a 32-bit number each time it is used.
constexpr int Setting(std::intptr_t slot) {
  return static_cast<int>(static_cast<std::int32_t>(slot));
}

inline bool StopRequested(const HostInterface& host) {
  return host.StopRequested(host.hostContext) != 0;
}

}  // namespace pbx
