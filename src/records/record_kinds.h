// SPDX-License-Identifier: Apache-2.0
// Every kind of record the exchange sends, in one table: a new kind is one row
// here and one decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/message.h"
#include "pbxdriver/pbxdriver.h"
#include "records/call_record.h"
#include "records/record_answer.h"
#include "records/room_records.h"

namespace pbx {

namespace detail {
// A decoder that only reads its record, as a row of the table.
template <RecordResult (*Decode)(const HostInterface&, const PbxMessage&)>
RecordResult Reading(const HostInterface& host, PbxMessage& record) {
  return Decode(host, record);
}
}  // namespace detail

struct RecordKind {
  std::uint8_t type;
  RecordResult (*decode)(const HostInterface& host, PbxMessage& record);
  // The data bytes of the layout: a shorter record is refused unread.
  std::size_t dataBytes;
  // Call records go to PACKET.TRC as they arrive, before anything is checked, so
  // whatever the exchange sent can be looked at later.
  bool dumpedOnArrival;
  // The exchange answers a collect request with the first of its stored records
  // of these kinds, which completes the request.
  bool answersCollect;
};

inline constexpr RecordKind kRecordKinds[] = {
    {0x01, detail::Reading<HandleCallRecord>, CallRecordLayout::kBytes, true, true},
    {0x04, detail::Reading<HandleClassReport>, ClassReportLayout::kBytes, false, true},
    {0x06, detail::Reading<HandleAlarm>, AlarmLayout::kBytes, false, true},
    {0x07, detail::Reading<HandleRoomStatus>, RoomStatusLayout::kBytes, false, true},
    {0x0A, detail::Reading<HandleWakeupStatus>, WakeupStatusLayout::kBytes, false, true},
    {0x0D, HandleSecondFormAlarm, AlarmLayout::kBytes, false, false},
};

// The row of `type`; null for a type that is no record.
constexpr const RecordKind* FindRecordKind(std::uint8_t type) {
  for (const RecordKind& kind : kRecordKinds) {
    if (kind.type == type) return &kind;
  }
  return nullptr;
}

constexpr bool AnswersCollect(std::uint8_t type) {
  const RecordKind* kind = FindRecordKind(type);
  return kind != nullptr && kind->answersCollect;
}

// A record of `kind`: dumped when its kind is, refused (a line naming its type
// and length, then a NACK) when it is shorter than the layout, otherwise decoded.
RecordResult HandleRecord(const HostInterface& host, const RecordKind& kind, PbxMessage& record);

}  // namespace pbx
