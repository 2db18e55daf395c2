#include "records/dispatch.h"

#include "core/collect_time.h"
#include "core/host.h"
#include "core/results.h"
#include "core/texts.h"
#include "link/control_packets.h"
#include "link/packet_types.h"
#include "link/send_packet.h"
#include "platform/platform.h"
#include "records/call_record.h"
#include "records/record_answer.h"
#include "records/room_records.h"

namespace pbx {
namespace {

// Answers to our own packets: the receive step has dealt with them already.
constexpr bool IsAnswer(std::uint8_t type) {
  return type == packet::kNoNewRecords || type == packet::kNack || type == packet::kAck ||
         type == packet::kErr;
}

constexpr int GoOnUnlessAborted(int result) {
  return result == kAborted ? kEndRun : kGoOn;
}

// The exchange asks to be collected: one collection packet straight out, no ACK
// for the request itself, nothing waits for its answer (that comes to the
// request slot as usual). The next idle poll then comes a full interval later.
int AnswerCollectRequest(const HostInterface& host) {
  Log(host, Now(), texts::kCollectSent);
  if (SendPacket(host, packet::kCollect) != kAborted) SetLastCollectTime(Now());
  return kGoOn;
}

}  // namespace

int HandleMessage(const HostInterface& host, const PbxMessage* previous, PbxMessage* current) {
  if (current == nullptr) return kGoOn;
  const PbxDateTime now = Now();
  if (IsAnswer(current->type)) return kGoOn;

  // The exchange repeats a record whose ACK it missed: acknowledge it again, but
  // the host has it already. Only the data count; the type byte does not.
  if (CompareMessages(previous, current) == 0) {
    Log(host, now, texts::kDuplicate);
    return GoOnUnlessAborted(SendAck(host));
  }

  switch (current->type) {
    case packet::kCallRecord:
      return GoOnUnlessAborted(HandleCallRecord(host, *current));
    case packet::kClassReport:
      return GoOnUnlessAborted(HandleClassReport(host, *current));
    case packet::kAlarm:
      return GoOnUnlessAborted(HandleAlarm(host, *current));
    case packet::kRoomStatus:
      return GoOnUnlessAborted(HandleRoomStatus(host, *current));
    case packet::kWakeupStatus:
      return GoOnUnlessAborted(HandleWakeupStatus(host, *current));
    case packet::kAlarmSecondForm:
      // The second form carries no alarm number of its own: it is alarm 0. The
      // cleared byte stays, so a repeat is compared against it. A record too
      // short to hold the byte is left as it came and refused by the decoder.
      if (FitsLayout(*current, packet::kAlarmSecondForm)) current->data[kAlarmNumberByte] = 0;
      return GoOnUnlessAborted(HandleAlarm(host, *current));
    case packet::kCollectRequest:
      return AnswerCollectRequest(host);
    default:
      Log(host, now, texts::kNotHandled, current->type);
      return GoOnUnlessAborted(SendAck(host));
  }
}

}  // namespace pbx
