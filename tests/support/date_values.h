// SPDX-License-Identifier: Apache-2.0
// Date-time values the tests compare with.
#pragma once

#include "pbxdriver/pbxdriver.h"
#include "support/date_values.h"

namespace pbx {

// 1899-12-30 00:00:00, day 0 of the OLE calendar; a span measured from it.
inline constexpr PbxDateTime kZeroDateTime{0.0, PBX_DATETIME_VALID};

}  // namespace pbx
