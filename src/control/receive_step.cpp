// SPDX-License-Identifier: Apache-2.0
#include "control/receive_step.h"

#include "control/request_packets.h"
#include "control/transmit.h"
#include "core/host.h"
#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/slot_text.h"
#include "core/texts.h"
#include "link/digits.h"
#include "link/packet_types.h"
#include "link/receive_packet.h"
#include "link/send_packet.h"
#include "platform/platform.h"
#include "records/host_kinds.h"
#include "records/record_kinds.h"

namespace pbx {
namespace {

// The request is over: the next transmit step asks the host or polls. The repeat
// count, auxValue and lastActivity are left as they were.
void EmptySlot(HostRequest& slot) {
  slot.awaitingReply = 0;
  SetField(slot.code, "");
  slot.internalRequest = 0;
}

// The wake-up confirmation of an acknowledged "64" or "65": the slot's wake-up
// time becomes the wake-up date at midnight (invalid when the date is).
void ConfirmWakeup(const HostInterface& host, HostRequest& slot, const char* kindText) {
  const DateParts date = PartsOf(slot.wakeupDate);
  slot.wakeupTime = MakeDateTime(date.year, date.month, date.day, 0, 0, 0);
  const PbxDateTime now = Now();
  host.PostWakeup(host.hostContext, kindText, &now, &slot.wakeupTime,
                  SlotText(FieldText(slot.extension)).c_str(), &slot.wakeupTime, "");
}

// First stage of an ACK: what the host's own command needs.
void CompleteHostRequest(const HostInterface& host, HostRequest& slot) {
  const std::string_view code = FieldText(slot.code);
  if (code == PBX_REQUEST_SET_CLASS) {
    // The exchange takes a class change only after the packed extension follows
    // it; a failure here shows on the next packet, so the result is not used.
    const PackedExtension extension = EncodeDigits(FieldText(slot.extension));
    SendPacket(host, packet::kClassFollowUp, extension);
  } else if (code == PBX_REQUEST_SET_WAKEUP) {
    ConfirmWakeup(host, slot, kind::kWakeupSet);
  } else if (code == PBX_REQUEST_CANCEL_WAKEUP) {
    ConfirmWakeup(host, slot, kind::kWakeupCancelled);
  }
  host.RequestDone(host.hostContext, &slot);
}

// Second stage of an ACK: the link start chain moves on, a driver poll is sent
// again, anything else is finished.
void AdvanceAfterAck(HostRequest& slot) {
  slot.awaitingReply = 0;
  const std::string_view code = FieldText(slot.code);
  if (code == kCodeCollect) return;
  if (code == kCodeLinkStart || code == kCodeHostLogin) {
    SetField(slot.code, code == kCodeLinkStart ? kCodeHostLogin : kCodeSetClock);
    slot.internalRequest = 1;
    slot.auxValue = 0;
    slot.retryCount = 0;
    slot.lastActivity = Now();
    return;
  }
  SetField(slot.code, "");
  slot.internalRequest = 0;
}

// Applies a packet to the request that waits for its answer.
void ApplyAnswer(const HostInterface& host, HostRequest& slot, std::uint8_t type) {
  const PbxDateTime now = Now();
  const bool collecting = FieldText(slot.code) == kCodeCollect;
  const bool hostRequest = slot.internalRequest == 0;

  if (type == packet::kNoNewRecords) {
    Log(host, now, texts::kNoNewRecords);
    if (!collecting) return;
    if (hostRequest) host.RequestDone(host.hostContext, &slot);
    EmptySlot(slot);
  } else if (AnswersCollect(type)) {
    // A first stored record answers the collect request; the record itself goes
    // to the dispatcher.
    if (!collecting) return;
    slot.lastActivity = Now();
    EmptySlot(slot);
  } else if (type == packet::kNack) {
    Log(host, now, texts::kNackReceived);
    RetryRequest(host, slot);
  } else if (type == packet::kErr) {
    Log(host, now, texts::kErrReceived);
    if (!hostRequest) {
      RetryRequest(host, slot);
      return;
    }
    host.RequestFailed(host.hostContext, PBX_RESULT_REFUSED, &slot);
    host.RequestDone(host.hostContext, &slot);
    EmptySlot(slot);
  } else if (type == packet::kAck) {
    Log(host, now, texts::kAckReceived);
    if (hostRequest) CompleteHostRequest(host, slot);
    AdvanceAfterAck(slot);
  }
}

}  // namespace

MessagePtr ReceiveStep(const HostInterface& host, HostRequest& slot, ReceiveStatus& status) {
  MessagePtr message = ReceivePacket(host, status);
  if (slot.awaitingReply == 0) return message;
  if (status == ReceiveStatus::kNothing) return nullptr;
  if (status == ReceiveStatus::kMessage && message) ApplyAnswer(host, slot, message->type);
  if (StopRequested(host)) status = ReceiveStatus::kAbort;
  return message;
}

}  // namespace pbx
