#include "records/call_record.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/host.h"
#include "core/ole_datetime.h"
#include "core/texts.h"
#include "link/digits.h"
#include "link/packet_types.h"
#include "platform/platform.h"
#include "records/dump_file.h"
#include "records/record_answer.h"
#include "records/record_fields.h"

namespace pbx {
namespace {

// Data bytes of a call record.
constexpr std::size_t kDay = 0;
constexpr std::size_t kMonth = 1;
constexpr std::size_t kYear = 2;  // two bytes, little-endian
constexpr std::size_t kHour = 4;
constexpr std::size_t kMinute = 5;
constexpr std::size_t kDurationHours = 6;
constexpr std::size_t kDurationMinutes = 7;
constexpr std::size_t kDurationSeconds = 8;
constexpr std::size_t kExtension = 9;  // three packed bytes
constexpr std::size_t kPulses = 35;    // two bytes, little-endian
constexpr std::size_t kCalledNumber = 37;
constexpr std::size_t kCalledNumberBytes = 13;

// The host's code for a call record: a number, unlike the text codes of the
// other records.
constexpr std::int32_t kCallRecordKind = 11;

}  // namespace

RecordResult HandleCallRecord(const HostInterface& host, const PbxMessage& message) {
  const std::span<const std::uint8_t> d = DataOf(message);

  // The raw record goes to the dump before anything is checked, so whatever the
  // exchange sent can be looked at later.
  AppendPacketDump(kPacketDumpFile, d);
  if (!FitsLayout(message, packet::kCallRecord)) {
    return RefuseShortRecord(host, message, packet::kCallRecord);
  }
  if (d[kDurationHours] != 0) AppendPacketDump(kLongCallDumpFile, d);

  const PbxDateTime now = Now();
  const int pulses = Word(d, kPulses);
  const auto extension = DecodeDigits<kExtensionBytes>(d.subspan(kExtension, kExtensionBytes));
  const auto called =
      DecodeDigits<kCalledNumberBytes>(d.subspan(kCalledNumber, kCalledNumberBytes));
  const int year = Word(d, kYear);

  const PbxDateTime callDate = MakeDateTime(year, d[kMonth], d[kDay], 0, 0, 0);
  if (!IsValid(callDate)) {
    Log(host, now, texts::kCallBadDate, extension.c_str(), called.c_str(), pulses);
    return RefuseRecord(host);
  }
  const PbxDateTime start = RecordDateTime(d);
  if (!IsValid(start)) {
    Log(host, now, texts::kCallBadTime, extension.c_str(), called.c_str(), pulses);
    return RefuseRecord(host);
  }
  // Hours, minutes and seconds as the exchange counts them: 0:75:00 is 1:15:00.
  const PbxDateTimeSpan duration =
      MakeSpan(0, d[kDurationHours], d[kDurationMinutes], d[kDurationSeconds]);

  Log(host, now, texts::kCallRecord, extension.c_str(), called.c_str(), d[kDurationHours],
      d[kDurationMinutes], d[kDurationSeconds], d[kDay], d[kMonth], year, d[kHour], d[kMinute]);
  const std::int32_t taken =
      host.PostCallRecord(host.hostContext, kCallRecordKind, &callDate, &start, &duration,
                          extension.c_str(), pulses, 0, 0, called.c_str());
  return AnswerRecord(host, taken);
}

}  // namespace pbx
