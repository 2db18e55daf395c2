// SPDX-License-Identifier: Apache-2.0
#include "common/steady_ms.h"

#include <chrono>

namespace pbx::common {

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace pbx::common
