// SPDX-License-Identifier: Apache-2.0
// Milliseconds of the steady clock: for deadlines and ages within one process,
// never shown or stored.
#pragma once

#include <cstdint>

namespace pbx::common {

std::int64_t SteadyMs();

}  // namespace pbx::common
