// SPDX-License-Identifier: Apache-2.0
#include "host/run/local_iso.h"

#include <ctime>

#include "host/link/ole_time.h"

namespace pbx::host {

// Formats through the reentrant localtime_r; negative seconds give nullopt as well, and tm_year
// 124 with tm_mon 0 is passed on as 2024, month 1.
std::optional<std::string> LocalIso(std::int64_t unix) {
  if (unix <= 0) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm local{};
  localtime_r(&t, &local);
  return IsoDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec});
}

}  // namespace pbx::host
