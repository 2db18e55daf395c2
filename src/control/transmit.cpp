// SPDX-License-Identifier: Apache-2.0
#include "control/transmit.h"

#include <cstdint>
#include <limits>

#include "control/request_packets.h"
#include "core/host.h"
#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/results.h"
#include "core/slot_text.h"
#include "core/texts.h"
#include "link/control_packets.h"
#include "link/packet_types.h"
#include "link/send_packet.h"
#include "platform/platform.h"

namespace pbx {
namespace {

// GetNextRequest's answer when the host is not asked: nothing to send.
constexpr std::int32_t kNoHostRequest = -1;

// The repeat count given to the link start queued by a port check: already past
// the limit, so its first unanswered repeat checks the port again.
std::int32_t PastTheLimit(int maxRetries) {
  const std::int64_t count = std::int64_t{maxRetries} + 1;
  return count > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                          : static_cast<std::int32_t>(count);
}

// A request the driver cannot send: the host learns that its code is not one the
// driver knows, and the slot is freed for the next request.
StepResult RejectRequest(const HostInterface& host, HostRequest& slot) {
  host.RequestFailed(host.hostContext, PBX_RESULT_UNKNOWN_CODE, &slot);
  host.RequestDone(host.hostContext, &slot);
  if (StopRequested(host)) return kEndRun;
  slot.awaitingReply = 0;
  return kGoOn;
}

// Sends the request in the slot by its code. Only an abort ends the run: a failed
// write leaves the request waiting, so the response timeout repeats it.
StepResult SendRequest(const HostInterface& host, HostRequest& slot) {
  const RequestSource source{host, slot, Now()};
  const std::string_view code = FieldText(slot.code);
  const RequestPacket* packet = FindRequestPacket(code);
  if (packet == nullptr) {
    const int first = code.empty() ? 0 : static_cast<unsigned char>(code.front());
    Log(host, source.now, texts::kUnknownCommand, first,
        SlotText(FieldText(slot.extension)).c_str());
    return RejectRequest(host, slot);
  }
  if (packet->build == nullptr) return GoOnUnlessAborted(StartLink(host));

  RequestData data;
  if (!packet->build(source, data)) return RejectRequest(host, slot);
  packet->announce(source);
  return GoOnUnlessAborted(SendPacket(host, packet->type, data.view()));
}

}  // namespace

StepResult TransmitStep(const HostInterface& host, HostRequest& slot, CollectPoll& poll) {
  // A request that waits for its answer: nothing to do until the answer is
  // overdue, then one repeat is counted and the request goes out again below.
  if (slot.awaitingReply > 0) {
    if (!TimerDue(WholeSeconds(slot.lastActivity, Now()), Setting(host.responseTimeout))) {
      return StopRequested(host) ? kEndRun : kGoOn;
    }
    RetryRequest(host, slot);
    if (StopRequested(host)) return kEndRun;
  }

  // The driver's own request is sent again as it stands; otherwise the host is
  // asked for its next one (or, for a repeat, to hand the same one back).
  std::int32_t next = 0;
  if (slot.internalRequest != 0) {
    slot.awaitingReply = 1;
  } else {
    next = Setting(host.hostRequestsEnabled) != 0 ? host.GetNextRequest(host.hostContext, &slot)
                                                  : kNoHostRequest;
    slot.internalRequest = 0;
  }
  if (StopRequested(host)) return kEndRun;

  const PbxDateTime now = Now();
  slot.lastActivity = now;
  if (next > 0) return kEndRun;
  if (next < 0) {
    // Nothing from the host: ask the exchange for its stored records, at most
    // once a second, and never into a busy line (see CollectPoll).
    if (poll.lineBusy || !TimerDue(WholeSeconds(poll.lastCollectTime, now), 1)) return kGoOn;
    SetField(slot.code, kCodeCollect);
    slot.awaitingReply = 1;
    slot.internalRequest = 1;
    slot.retryCount = 0;
    slot.lastActivity = now;
    poll.lastCollectTime = now;
  }
  return SendRequest(host, slot);
}

void RetryRequest(const HostInterface& host, HostRequest& slot) {
  if (slot.retryCount < std::numeric_limits<std::int32_t>::max()) ++slot.retryCount;
  const int maxRetries = Setting(host.maxRetries);

  if (slot.retryCount > maxRetries) {
    // The repeats are used up: fail a host request, then see whether the port
    // still works and, if it does, start the link again.
    if (slot.internalRequest == 0) {
      host.RequestFailed(host.hostContext, PBX_RESULT_NO_ANSWER, &slot);
      host.RequestDone(host.hostContext, &slot);
    }
    const PbxDateTime now = Now();
    Log(host, now, texts::kPortCheck);
    host.ClosePort(host.hostContext);
    if (host.OpenPort(host.hostContext) < 0) {
      // Everything stays as it was, lastActivity too: the next repeat finds the
      // count still past the limit and checks the port again.
      Log(host, now, texts::kPortFailed);
      return;
    }
    Log(host, now, texts::kPortOk);
    slot.awaitingReply = 0;
    slot.internalRequest = 1;
    slot.retryCount = PastTheLimit(maxRetries);
    SetField(slot.code, kCodeLinkStart);
  } else if (slot.internalRequest == 0) {
    host.RequestRetried(host.hostContext, &slot);
  }
  slot.lastActivity = Now();
}

LineResult SendClockSync(const HostInterface& host) {
  const PbxDateTime now = Now();
  const RequestData data = ClockData(now);
  Log(host, now, texts::kClockSent);
  return SendPacket(host, packet::kSetClock, data.view());
}

}  // namespace pbx
