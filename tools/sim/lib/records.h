// SPDX-License-Identifier: Apache-2.0
// The records the exchange stores and sends to the driver, their builders, and the
// conversion between the caller's clock (milliseconds of local wall time since
// 1970-01-01 00:00, no time zone) and calendar date-times.
//
// Every record begins with the same kind of timestamp as the exchange writes it: day,
// month, the full year as a little-endian 16-bit number, hour, minute (the class report
// carries none). Extensions are three bytes of packed digits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/civil_time.h"

namespace pbxsim {

// The tools' common calendar (tools/common).
using DateTime = pbx::common::CivilTime;
using pbx::common::DaysInMonth;

// Milliseconds since 1970-01-01 00:00 to the calendar and back. Milliseconds before
// 1970 are allowed; the parts below a second are dropped.
DateTime DateTimeFromMs(int64_t ms);
int64_t MsFromDateTime(const DateTime& when);

inline constexpr int64_t kMsPerSecond = 1000;
inline constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
inline constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
inline constexpr int64_t kMsPerDay = 24 * kMsPerHour;

// A record the exchange holds until the driver acknowledges it. The exchange gives
// every held record its own id; timeMs is when the record came about (used by the
// traffic generator to say when to hold it).
struct Record {
  uint64_t id = 0;
  uint8_t type = 0;
  std::vector<uint8_t> data;
  int64_t timeMs = 0;
};

inline constexpr size_t kCallRecordSize = 50;
inline constexpr size_t kClassReportSize = 18;
inline constexpr size_t kAlarmSize = 11;
inline constexpr size_t kRoomStatusSize = 13;
inline constexpr size_t kWakeupStatusSize = 11;

// One finished call. The called number holds at most 26 digits.
struct CallRecord {
  DateTime start;
  int durationHours = 0;
  int durationMinutes = 0;
  int durationSeconds = 0;
  std::string extension;
  std::string called;
  uint16_t pulses = 0;
};

// A room-status report; status holds up to six digits (two parts of three). The six
// digits 000000 acknowledge an alarm.
struct RoomStatus {
  DateTime time;
  std::string extension;
  std::string status;
};

// An alarm; the second form is sent as its own packet type.
struct Alarm {
  DateTime time;
  std::string extension;
  uint8_t number = 0;
  bool secondForm = false;
};

// The result of a wake-up call; status 3 is the answered call.
struct WakeupStatus {
  DateTime time;
  std::string extension;
  uint8_t status = 3;
};

// The class of service of an extension.
struct ClassReport {
  std::string extension;
  uint8_t classNumber = 0;
};

Record ToRecord(const CallRecord& call);
Record ToRecord(const RoomStatus& status);
Record ToRecord(const Alarm& alarm);
Record ToRecord(const WakeupStatus& wakeup);
Record ToRecord(const ClassReport& report);

}  // namespace pbxsim
