// SPDX-License-Identifier: Apache-2.0
#include "records/room_records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/slot_text.h"
#include "core/texts.h"
#include "link/digits.h"
#include "platform/platform.h"
#include "records/host_kinds.h"

namespace pbx {
namespace {

using S = StampLayout;

// Alarm numbers that are recorded but do not alert the operator.
constexpr bool RaisesAlarmEvent(int number) {
  return number != 0 && number != 3;
}
constexpr int kWakeupDoneStatus = 3;

// A short code such as "A1" or "B3": a letter (or none) and a byte in decimal.
struct NumberCode {
  char text[8]{};
  NumberCode(const char* prefix, int number) {
    std::snprintf(text, sizeof text, "%s%d", prefix, number);
  }
  const char* c_str() const { return text; }
};

// The extension in the three packed bytes at `at`.
DigitText<kExtensionBytes> ExtensionAt(std::span<const std::uint8_t> d, std::size_t at) {
  return DecodeDigits<kExtensionBytes>(d.subspan(at, kExtensionBytes));
}

// The record date-time as the room-status lines show it; a mark that cannot be
// taken for a date when the exchange sent an impossible one.
struct ShownDateTime {
  char text[24]{};
  explicit ShownDateTime(const PbxDateTime& t) {
    if (FormatDateTime(t, kFormatDayMinute, text) == 0) {
      std::snprintf(text, sizeof text, "%s", texts::kNoDate.text.c_str());
    }
  }
  const char* c_str() const { return text; }
};

}  // namespace

RecordResult HandleAlarm(const HostInterface& host, const PbxMessage& message) {
  const std::span<const std::uint8_t> d = DataOf(message);

  const PbxDateTime now = Now();
  const auto room = ExtensionAt(d, AlarmLayout::kRoom);
  const int number = d[AlarmLayout::kNumber];
  const NumberCode code("A", number);
  const PbxDateTime when = RecordDateTime(d);

  Log(host, now, texts::kAlarm, number, room.c_str(), d[S::kHour], d[S::kMinute]);
  if (RaisesAlarmEvent(number))
    host.AlarmEvent(host.hostContext, room.c_str(), &when, code.c_str());
  const std::int32_t taken =
      host.PostAlarm(host.hostContext, kind::kAlarm, &now, &when, room.c_str(), code.c_str());
  return AnswerRecord(host, taken);
}

RecordResult HandleSecondFormAlarm(const HostInterface& host, PbxMessage& message) {
  message.data[AlarmLayout::kNumber] = 0;
  return HandleAlarm(host, message);
}

RecordResult HandleWakeupStatus(const HostInterface& host, const PbxMessage& message) {
  const std::span<const std::uint8_t> d = DataOf(message);

  const PbxDateTime now = Now();
  const auto room = ExtensionAt(d, WakeupStatusLayout::kRoom);
  const int status = d[WakeupStatusLayout::kStatus];
  const NumberCode code("B", status);
  const PbxDateTime when = RecordDateTime(d);

  Log(host, now, texts::kWakeupStatus, status, room.c_str(), d[S::kHour], d[S::kMinute]);
  const bool done = status == kWakeupDoneStatus;
  // The event carries the time the result arrived, not the time in the record.
  if (!done) host.WakeupEvent(host.hostContext, room.c_str(), &now, code.c_str());
  const std::int32_t taken =
      host.PostWakeup(host.hostContext, done ? kind::kWakeupAnswered : kind::kWakeupOther, &now,
                      &now, room.c_str(), &when, code.c_str());
  return AnswerRecord(host, taken);
}

RecordResult HandleRoomStatus(const HostInterface& host, const PbxMessage& message) {
  using L = RoomStatusLayout;
  const std::span<const std::uint8_t> d = DataOf(message);

  const PbxDateTime now = Now();
  const auto room = ExtensionAt(d, L::kRoom);
  // Six status digits at most: the first three are one part, the next three the
  // other; fewer digits give shorter parts.
  const auto digits =
      DecodeDigits<L::kStatusDigitBytes>(d.subspan(L::kStatusDigits, L::kStatusDigitBytes));
  const std::string_view all = digits.view();
  const std::size_t split = all.size() < L::kStatusPart ? all.size() : L::kStatusPart;
  const BoundedText<L::kStatusPart> first(all.substr(0, split));
  const BoundedText<L::kStatusPart> second(all.substr(split));
  const PbxDateTime when = RecordDateTime(d);
  const ShownDateTime shown(when);

  std::int32_t taken;
  if (std::string_view(first.c_str()) == "000" && std::string_view(second.c_str()) == "000") {
    // All zeros: the room acknowledges an alarm.
    Log(host, now, texts::kAlarmAck, room.c_str(), shown.c_str());
    taken = host.PostAlarmAck(host.hostContext, kind::kAlarmAck, &when, &when, room.c_str());
  } else {
    Log(host, now, texts::kRoomStatus, first.c_str(), second.c_str(), room.c_str(), shown.c_str());
    taken = host.PostRoomStatus(host.hostContext, kind::kRoomStatus, &when, &when, room.c_str(),
                                first.c_str(), second.c_str());
  }
  return AnswerRecord(host, taken);
}

RecordResult HandleClassReport(const HostInterface& host, const PbxMessage& message) {
  const std::span<const std::uint8_t> d = DataOf(message);

  const PbxDateTime now = Now();
  const auto extension = ExtensionAt(d, ClassReportLayout::kExtension);
  const NumberCode classText("", d[ClassReportLayout::kClass]);

  Log(host, now, texts::kClassReport, classText.c_str(), extension.c_str());
  const std::int32_t taken = host.PostClass(host.hostContext, kind::kClassReport, &now,
                                            extension.c_str(), classText.c_str());
  return AnswerRecord(host, taken);
}

}  // namespace pbx
