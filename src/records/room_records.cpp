#include "records/room_records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "core/host.h"
#include "core/ole_datetime.h"
#include "core/texts.h"
#include "link/digits.h"
#include "link/packet_types.h"
#include "platform/platform.h"
#include "records/record_answer.h"
#include "records/record_fields.h"

namespace pbx {
namespace {

// Data bytes shared by alarm, wake-up and room-status records; bytes 0 to 5 are
// the record date-time.
constexpr std::size_t kHour = 4;
constexpr std::size_t kMinute = 5;
constexpr std::size_t kRoom = 6;                   // three packed bytes
constexpr std::size_t kNumber = kAlarmNumberByte;  // alarm or wake-up status number
constexpr std::size_t kStatusDigits = 10;          // room status: three packed bytes
constexpr std::size_t kStatusPart = 3;             // digits in each of its two parts

// Class report.
constexpr std::size_t kClassExtension = 0;  // three packed bytes
constexpr std::size_t kClassNumber = 17;

// Kind codes handed to the host.
constexpr const char* kKindAlarm = "22";
constexpr const char* kKindWakeupDone = "28";  // wake-up status 3
constexpr const char* kKindWakeupOther = "29";
constexpr const char* kKindRoomStatus = "21";
constexpr const char* kKindAlarmAck = "23";
constexpr const char* kKindClass = "13";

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

DigitText<kExtensionBytes> Extension(std::span<const std::uint8_t> d, std::size_t at) {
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
  if (!FitsLayout(message, packet::kAlarm)) return RefuseShortRecord(host, message, packet::kAlarm);
  const std::span<const std::uint8_t> d = DataOf(message);

  const PbxDateTime now = Now();
  const auto room = Extension(d, kRoom);
  const int number = d[kNumber];
  const NumberCode code("A", number);
  const PbxDateTime when = RecordDateTime(d);

  Log(host, now, texts::kAlarm, number, room.c_str(), d[kHour], d[kMinute]);
  if (RaisesAlarmEvent(number))
    host.AlarmEvent(host.hostContext, room.c_str(), &when, code.c_str());
  const std::int32_t taken =
      host.PostAlarm(host.hostContext, kKindAlarm, &now, &when, room.c_str(), code.c_str());
  return AnswerRecord(host, taken);
}

RecordResult HandleWakeupStatus(const HostInterface& host, const PbxMessage& message) {
  if (!FitsLayout(message, packet::kWakeupStatus)) {
    return RefuseShortRecord(host, message, packet::kWakeupStatus);
  }
  const std::span<const std::uint8_t> d = DataOf(message);

  const PbxDateTime now = Now();
  const auto room = Extension(d, kRoom);
  const int status = d[kNumber];
  const NumberCode code("B", status);
  const PbxDateTime when = RecordDateTime(d);

  Log(host, now, texts::kWakeupStatus, status, room.c_str(), d[kHour], d[kMinute]);
  const bool done = status == kWakeupDoneStatus;
  // The event carries the time the result arrived, not the time in the record.
  if (!done) host.WakeupEvent(host.hostContext, room.c_str(), &now, code.c_str());
  const std::int32_t taken =
      host.PostWakeup(host.hostContext, done ? kKindWakeupDone : kKindWakeupOther, &now, &now,
                      room.c_str(), &when, code.c_str());
  return AnswerRecord(host, taken);
}

RecordResult HandleRoomStatus(const HostInterface& host, const PbxMessage& message) {
  if (!FitsLayout(message, packet::kRoomStatus)) {
    return RefuseShortRecord(host, message, packet::kRoomStatus);
  }
  const std::span<const std::uint8_t> d = DataOf(message);

  const PbxDateTime now = Now();
  const auto room = Extension(d, kRoom);
  // Six status digits at most: the first three are one part, the next three the
  // other; fewer digits give shorter parts.
  const auto digits = DecodeDigits<kExtensionBytes>(d.subspan(kStatusDigits, kExtensionBytes));
  const std::string_view all = digits.view();
  const std::size_t split = all.size() < kStatusPart ? all.size() : kStatusPart;
  const BoundedText<kStatusPart> first(all.substr(0, split));
  const BoundedText<kStatusPart> second(all.substr(split));
  const PbxDateTime when = RecordDateTime(d);
  const ShownDateTime shown(when);

  std::int32_t taken;
  if (std::string_view(first.c_str()) == "000" && std::string_view(second.c_str()) == "000") {
    // All zeros: the room acknowledges an alarm.
    Log(host, now, texts::kAlarmAck, room.c_str(), shown.c_str());
    taken = host.PostAlarmAck(host.hostContext, kKindAlarmAck, &when, &when, room.c_str());
  } else {
    Log(host, now, texts::kRoomStatus, first.c_str(), second.c_str(), room.c_str(), shown.c_str());
    taken = host.PostRoomStatus(host.hostContext, kKindRoomStatus, &when, &when, room.c_str(),
                                first.c_str(), second.c_str());
  }
  return AnswerRecord(host, taken);
}

RecordResult HandleClassReport(const HostInterface& host, const PbxMessage& message) {
  if (!FitsLayout(message, packet::kClassReport)) {
    return RefuseShortRecord(host, message, packet::kClassReport);
  }
  const std::span<const std::uint8_t> d = DataOf(message);

  const PbxDateTime now = Now();
  const auto extension = Extension(d, kClassExtension);
  const NumberCode classText("", d[kClassNumber]);

  Log(host, now, texts::kClassReport, classText.c_str(), extension.c_str());
  const std::int32_t taken =
      host.PostClass(host.hostContext, kKindClass, &now, extension.c_str(), classText.c_str());
  return AnswerRecord(host, taken);
}

}  // namespace pbx
