// SPDX-License-Identifier: Apache-2.0
// What the host is told a record is: the kind argument of its post callbacks.
#pragma once

#include <cstdint>

namespace pbx::kind {

inline constexpr std::int32_t kCallRecord = 11;  // a number, unlike the texts of the others
inline constexpr const char* kClassReport = "13";
inline constexpr const char* kWakeupSet = "14";        // the exchange took a wake-up call ("64")
inline constexpr const char* kWakeupCancelled = "15";  // ... or its cancellation ("65")
inline constexpr const char* kRoomStatus = "21";
inline constexpr const char* kAlarm = "22";
inline constexpr const char* kAlarmAck = "23";
inline constexpr const char* kWakeupAnswered = "28";  // wake-up status 3
inline constexpr const char* kWakeupOther = "29";     // any other wake-up status

}  // namespace pbx::kind
