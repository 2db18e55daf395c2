// SPDX-License-Identifier: Apache-2.0
// The kinds of the exchange's records and of the driver's confirmations as the
// store keeps them (the wakeups table's kind), by name. Statements bind them;
// no SQL text spells a code.
#pragma once

#include <string_view>

namespace pbx::host::record_kind {

// A wake-up command acknowledged: a set ("64") or a cancel ("65") request.
inline constexpr std::string_view kWakeupSet = "14";
inline constexpr std::string_view kWakeupCancelled = "15";
// A wake-up call's result: answered, or any other status.
inline constexpr std::string_view kWakeupAnswered = "28";
inline constexpr std::string_view kWakeupNotAnswered = "29";

}  // namespace pbx::host::record_kind
