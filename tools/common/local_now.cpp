// SPDX-License-Identifier: Apache-2.0
#include "common/civil_time.h"

#include <chrono>
#include <ctime>

namespace pbx::common {

// Reads the system clock as local wall time; tm_year counts from 1900 and tm_mon from 0, hence the
// two additions.
CivilTime LocalNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace pbx::common
