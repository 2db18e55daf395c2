// SPDX-License-Identifier: Apache-2.0
#include "records/call_record.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/texts.h"
#include "link/digits.h"
#include "platform/platform.h"
#include "records/dump_file.h"
#include "records/host_kinds.h"

namespace pbx {
namespace {

using L = CallRecordLayout;
using S = StampLayout;

}  // namespace

RecordResult HandleCallRecord(const HostInterface& host, const PbxMessage& message) {
  const std::span<const std::uint8_t> d = DataOf(message);

  if (d[L::kDurationHours] != 0) AppendPacketDump(kLongCallDumpFile, d);

  const PbxDateTime now = Now();
  const int pulses = Word(d, L::kPulses);
  const auto extension = DecodeDigits<kExtensionBytes>(d.subspan(L::kExtension, kExtensionBytes));
  const auto called =
      DecodeDigits<L::kCalledNumberBytes>(d.subspan(L::kCalledNumber, L::kCalledNumberBytes));
  const int year = Word(d, S::kYear);

  const PbxDateTime callDate = MakeDateTime(year, d[S::kMonth], d[S::kDay], 0, 0, 0);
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
      MakeSpan(0, d[L::kDurationHours], d[L::kDurationMinutes], d[L::kDurationSeconds]);

  Log(host, now, texts::kCallRecord, extension.c_str(), called.c_str(), d[L::kDurationHours],
      d[L::kDurationMinutes], d[L::kDurationSeconds], d[S::kDay], d[S::kMonth], year, d[S::kHour],
      d[S::kMinute]);
  const std::int32_t taken =
      host.PostCallRecord(host.hostContext, kind::kCallRecord, &callDate, &start, &duration,
                          extension.c_str(), pulses, 0, 0, called.c_str());
  return AnswerRecord(host, taken);
}

}  // namespace pbx
