// SPDX-License-Identifier: Apache-2.0
#include "records.h"

#include <span>

#include "frame/frame.h"

namespace pbxsim {

namespace {

constexpr size_t kExtensionSize = 3;
constexpr size_t kCalledSize = 13;

uint8_t Byte(int value) {
  return static_cast<uint8_t>(value);
}

// Day, month, year (LE16), hour, minute at positions 0 to 5.
void PutTimestamp(std::vector<uint8_t>& data, const DateTime& when) {
  const auto year = static_cast<uint16_t>(when.year);
  data[0] = Byte(when.day);
  data[1] = Byte(when.month);
  data[2] = static_cast<uint8_t>(year & 0xFF);
  data[3] = static_cast<uint8_t>(year >> 8);
  data[4] = Byte(when.hour);
  data[5] = Byte(when.minute);
}

void PutDigits(std::vector<uint8_t>& data, size_t at, size_t size, const std::string& digits) {
  PackDigits(digits, std::span<uint8_t>(data).subspan(at, size));
}

// Alarm, wake-up status and room status share the timestamp and the room at 6 to 8;
// byte 9 is unused and left 0.
Record RoomRecord(uint8_t type, size_t size, const DateTime& when, const std::string& room) {
  Record record;
  record.type = type;
  record.data.assign(size, 0);
  record.timeMs = MsFromDateTime(when);
  PutTimestamp(record.data, when);
  PutDigits(record.data, 6, kExtensionSize, room);
  return record;
}

}  // namespace

DateTime DateTimeFromMs(int64_t ms) {
  const int64_t days = pbx::common::FloorDiv(ms, kMsPerDay);
  const int64_t secondOfDay = (ms - days * kMsPerDay) / kMsPerSecond;
  DateTime when = pbx::common::CivilFromDays(days);
  when.hour = static_cast<int>(secondOfDay / 3600);
  when.minute = static_cast<int>(secondOfDay / 60 % 60);
  when.second = static_cast<int>(secondOfDay % 60);
  return when;
}

int64_t MsFromDateTime(const DateTime& when) {
  const int64_t days = pbx::common::DaysFromCivil(when);
  return days * kMsPerDay + when.hour * kMsPerHour + when.minute * kMsPerMinute +
         when.second * kMsPerSecond;
}

Record ToRecord(const CallRecord& call) {
  Record record;
  record.type = type::kCallRecord;
  record.data.assign(kCallRecordSize, 0);
  record.timeMs = MsFromDateTime(call.start);
  PutTimestamp(record.data, call.start);
  record.data[6] = Byte(call.durationHours);
  record.data[7] = Byte(call.durationMinutes);
  record.data[8] = Byte(call.durationSeconds);
  PutDigits(record.data, 9, kExtensionSize, call.extension);
  // 12 to 27 stay 0; 28 to 31 and 32 to 34 are two packed fields the exchange leaves empty.
  PutDigits(record.data, 28, 4, "");
  PutDigits(record.data, 32, 3, "");
  record.data[35] = static_cast<uint8_t>(call.pulses & 0xFF);
  record.data[36] = static_cast<uint8_t>(call.pulses >> 8);
  PutDigits(record.data, 37, kCalledSize, call.called);
  return record;
}

Record ToRecord(const RoomStatus& status) {
  Record record = RoomRecord(type::kRoomStatus, kRoomStatusSize, status.time, status.extension);
  PutDigits(record.data, 10, 3, status.status);
  return record;
}

Record ToRecord(const Alarm& alarm) {
  const uint8_t packetType = alarm.secondForm ? type::kAlarmSecondForm : type::kAlarm;
  Record record = RoomRecord(packetType, kAlarmSize, alarm.time, alarm.extension);
  record.data[10] = alarm.number;
  return record;
}

Record ToRecord(const WakeupStatus& wakeup) {
  Record record = RoomRecord(type::kWakeupStatus, kWakeupStatusSize, wakeup.time, wakeup.extension);
  record.data[10] = wakeup.status;
  return record;
}

Record ToRecord(const ClassReport& report) {
  Record record;
  record.type = type::kClassReport;
  record.data.assign(kClassReportSize, 0);
  PutDigits(record.data, 0, kExtensionSize, report.extension);
  record.data[17] = report.classNumber;
  return record;
}

}  // namespace pbxsim
