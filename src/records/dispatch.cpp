// SPDX-License-Identifier: Apache-2.0
#include "records/dispatch.h"

#include <algorithm>

#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/results.h"
#include "core/texts.h"
#include "link/control_packets.h"
#include "link/packet_types.h"
#include "link/send_packet.h"
#include "platform/platform.h"
#include "records/dump_file.h"
#include "records/record_answer.h"
#include "records/record_kinds.h"

namespace pbx {
namespace {

// Answers to our own packets (no new records, NACK, ACK, ERR): the receive step
// deals with them and the dispatcher leaves them alone.
constexpr bool IsAnswer(std::uint8_t type) {
  return type == packet::kNoNewRecords || type == packet::kNack || type == packet::kAck ||
         type == packet::kErr;
}

// The same record again: the same type and the same data bytes.
bool SameRecord(const PbxMessage& a, const PbxMessage& b) {
  const auto x = DataOf(a);
  const auto y = DataOf(b);
  return a.type == b.type && std::equal(x.begin(), x.end(), y.begin(), y.end());
}

// A record the driver refused comes again: the exchange will not let go of it.
// It is acknowledged without being handled and kept in PACKET.BAD for a person to
// look at; the host sees nothing of it.
StepResult TakeRefusedRecord(const HostInterface& host, const PbxDateTime& now,
                             RecordMemory& memory, const PbxMessage& record) {
  AppendPacketDump(kRefusedDumpFile, DataOf(record));
  Log(host, now, texts::kRefusedRecordKept, record.type);
  memory.refused.reset();
  return GoOnUnlessAborted(SendAck(host));
}

// The decoder's answer; a record the driver refused is remembered.
StepResult AfterDecoder(RecordMemory& memory, const PbxMessage& record, RecordResult result) {
  if (result.refused) memory.refused.reset(CopyMessage(&record));
  return GoOnUnlessAborted(result.line);
}

// The exchange asks to be collected: one collection packet straight out, no ACK
// for the request itself, nothing waits for its answer (that comes to the
// request slot as usual). The next idle poll then comes a full interval later.
StepResult AnswerCollectRequest(const HostInterface& host, CollectPoll& poll) {
  Log(host, Now(), texts::kCollectSent);
  if (SendPacket(host, packet::kCollect) != kAborted) poll.lastCollectTime = Now();
  return kGoOn;
}

}  // namespace

StepResult HandleMessage(const HostInterface& host, RecordMemory& memory,
                         const PbxMessage* previous, PbxMessage* current) {
  if (current == nullptr) return kGoOn;
  const PbxDateTime now = Now();
  if (IsAnswer(current->type)) return kGoOn;

  // Before the duplicate filter: a refused record sent again at once would
  // otherwise be acknowledged as a duplicate and be gone without a trace.
  if (memory.refused && SameRecord(*current, *memory.refused)) {
    return TakeRefusedRecord(host, now, memory, *current);
  }

  // The exchange repeats a record whose ACK it missed: acknowledge it again, but
  // the host has it already. Only the data count; the type byte does not.
  if (CompareMessages(previous, current) == 0) {
    Log(host, now, texts::kDuplicate);
    return GoOnUnlessAborted(SendAck(host));
  }

  if (const RecordKind* kind = FindRecordKind(current->type)) {
    return AfterDecoder(memory, *current, HandleRecord(host, *kind, *current));
  }
  if (current->type == packet::kCollectRequest) return AnswerCollectRequest(host, memory.poll);
  Log(host, now, texts::kNotHandled, current->type);
  return GoOnUnlessAborted(SendAck(host));
}

}  // namespace pbx
