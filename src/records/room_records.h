// The short records about rooms and extensions: alarms (0x06 and 0x0D), wake-up
// results (0x0A), room status or the acknowledgement of an alarm (0x07), and the
// class of service of an extension (0x04).
//
// Their content is never checked: each is logged, handed to the host and
// acknowledged whatever its date and numbers, and an impossible date reaches the
// host as an invalid date-time. Only a record shorter than its layout is refused
// (a NACK, the host does not see it). Each returns kAborted when the run must end,
// otherwise the result of the ACK or NACK sent.
#pragma once

#include <cstddef>

#include "link/message.h"
#include "pbxdriver/pbxdriver.h"
#include "records/record_answer.h"

namespace pbx {

RecordResult HandleAlarm(const HostInterface& host, const PbxMessage& message);
RecordResult HandleWakeupStatus(const HostInterface& host, const PbxMessage& message);
RecordResult HandleRoomStatus(const HostInterface& host, const PbxMessage& message);
RecordResult HandleClassReport(const HostInterface& host, const PbxMessage& message);

// Data byte 10 of an alarm: its number, which the dispatcher clears for 0x0D.
inline constexpr std::size_t kAlarmNumberByte = 10;

}  // namespace pbx
