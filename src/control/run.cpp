// SPDX-License-Identifier: Apache-2.0
#include "control/run.h"

#include "control/receive_step.h"
#include "control/request_packets.h"
#include "control/transmit.h"
#include "core/host.h"
#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/results.h"
#include "core/slot_text.h"
#include "core/texts.h"
#include "link/control_packets.h"
#include "link/message.h"
#include "link/packet_types.h"
#include "link/send_packet.h"
#include "platform/platform.h"
#include "records/dispatch.h"
#include "trace/trace_run.h"

namespace pbx {
namespace {

// What one run holds between passes. The messages are released on every path
// out of the run.
struct RunState {
  HostRequest slot{};              // texts empty, date-times zero and valid, numbers zero
  MessagePtr current;              // what this pass received
  MessagePtr previous;             // what the pass before received, for the duplicate filter
  MessagePtr lastLetterMessage;    // a copy of the latest 0x69 or 0x49 message
  RecordMemory records;            // the poll's times and the last refused record
  bool clockSentLastPass = false;  // the timer set the exchange clock in the pass before
  int failedPasses = 0;
  PbxDateTime lastClockSync{};
};

enum class PassEnd { kNextPass, kEndRun, kClockAborted };

void QueueLinkStart(HostRequest& slot) {
  SetField(slot.code, kCodeLinkStart);
  slot.awaitingReply = 0;
  slot.internalRequest = 1;
  slot.retryCount = -1;
  slot.lastActivity = Now();
}

bool IsLetterMessage(const PbxMessage& m) {
  return m.type == packet::kLetterSmallI || m.type == packet::kLetterI;
}

// The message of the pass before becomes the previous one; a 0x69/0x49 message is
// also kept as a copy that outlives any number of passes.
void MoveMessagesAlong(RunState& run) {
  if (run.current && IsLetterMessage(*run.current)) {
    run.lastLetterMessage.reset(CopyMessage(run.current.get()));
  }
  run.previous = std::move(run.current);
}

PassEnd OnMessage(const HostInterface& host, RunState& run) {
  // A repeat of the kept 0x69/0x49 message is only acknowledged.
  if (CompareMessages(run.current.get(), run.lastLetterMessage.get()) == 0) {
    if (SendAck(host) == kAborted) return PassEnd::kEndRun;
  } else if (HandleMessage(host, run.records, run.previous.get(), run.current.get()) != kGoOn) {
    return PassEnd::kEndRun;
  }
  if (run.failedPasses != 0) host.LinkState(host.hostContext, 0);
  run.failedPasses = 0;
  return PassEnd::kNextPass;
}

PassEnd OnSilence(const HostInterface& host, RunState& run) {
  if (run.failedPasses >= kSilentPassesTolerated) {
    Log(host, Now(), texts::kExchangeSilent);
    host.LinkState(host.hostContext, 1);
    run.failedPasses = 0;
  } else {
    ++run.failedPasses;
  }

  if (run.slot.awaitingReply != 0) {
    RetryRequest(host, run.slot);  // counts a repeat; nothing is sent here
    return PassEnd::kNextPass;
  }
  const PbxDateTime now = Now();
  if (TimerDue(WholeMinutes(run.lastClockSync, now), kClockSyncMinutes + 1)) {
    run.lastClockSync = now;
    run.clockSentLastPass = true;
    if (SendClockSync(host) == kAborted) return PassEnd::kClockAborted;
  }
  return PassEnd::kNextPass;
}

PassEnd Pass(const HostInterface& host, RunState& run, bool& startPending) {
  SleepMs(kPassPauseMs);
  if (startPending) {
    QueueLinkStart(run.slot);
    startPending = false;
  }
  // The message still in `current` is the one the pass before received.
  run.records.poll.lineBusy = run.current != nullptr || run.clockSentLastPass;
  run.clockSentLastPass = false;
  if (TransmitStep(host, run.slot, run.records.poll) != kGoOn) return PassEnd::kEndRun;

  MoveMessagesAlong(run);
  ReceiveStatus status = ReceiveStatus::kNothing;
  run.current = ReceiveStep(host, run.slot, status);

  PassEnd end = PassEnd::kNextPass;
  switch (status) {
    case ReceiveStatus::kAbort:
      return PassEnd::kEndRun;
    case ReceiveStatus::kBadPacket:
      SendErr(host);
      return PassEnd::kEndRun;
    case ReceiveStatus::kMessage:
      end = OnMessage(host, run);
      break;
    case ReceiveStatus::kNothing:
      end = OnSilence(host, run);
      break;
  }
  if (end == PassEnd::kNextPass && StopRequested(host)) return PassEnd::kEndRun;
  return end;
}

}  // namespace

void EndLink(const HostInterface& host) {
  SendPacket(host, packet::kLinkEnd);
  host.SetLineControl(host.hostContext, 1);
}

std::int32_t RunDriver(const HostInterface& host) {
  const TraceRun trace(host);
  RunState run;
  const PbxDateTime started = Now();
  run.records.poll.lastCollectTime = started;
  run.lastClockSync = started;
  bool startPending = true;
  SleepMs(kStartPauseMs);

  PassEnd end = StopRequested(host) ? PassEnd::kEndRun : PassEnd::kNextPass;
  while (end == PassEnd::kNextPass)
    end = Pass(host, run, startPending);

  // The host aborted the clock write: it wants out at once, so neither the
  // link-end packet nor the line control.
  if (end == PassEnd::kClockAborted) return PBX_RUN_CLOCK_ABORTED;
  EndLink(host);
  return PBX_RUN_ENDED;
}

}  // namespace pbx
