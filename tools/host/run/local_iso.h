// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pbx::host {

// Unix seconds as ISO local time; nullopt for 0 (never).
std::optional<std::string> LocalIso(std::int64_t unix);

}  // namespace pbx::host
