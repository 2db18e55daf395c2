// SPDX-License-Identifier: Apache-2.0
// What every record decoder shares: the answer to the exchange once the host has
// seen the record, and the refusal of a record the driver cannot read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/results.h"
#include "link/message.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

// What a decoder did: the line result of its answer (kSent, kWriteFailed or
// kAborted; callers end the run only on kAborted), and whether the driver itself
// refused the record with a NACK because it cannot be read (too short, or a call
// record with an impossible date). The run keeps a copy of a refused record: the
// exchange sends it again, and the second time it is taken without being handled
// (see RefusedRecord), so one unreadable record never blocks the exchange's queue.
struct RecordResult {
  LineResult line;
  bool refused = false;
};

// The exchange gets an ACK for every record decoded, also one the host refused:
// only a refusal with the host asking to stop gets a NACK, and then the run ends
// (kAborted whatever the NACK gave). Otherwise the result of the ACK. A refusal by
// the host is not the driver's: it is not kept.
RecordResult AnswerRecord(const HostInterface& host, std::int32_t postResult);

// The driver cannot read the record: a NACK, and the record is marked refused.
RecordResult RefuseRecord(const HostInterface& host);

// A record shorter than its layout of `layoutBytes` is never read: one line
// naming its type, its length and the layout's, then RefuseRecord; the host does
// not see it.
RecordResult RefuseShortRecord(const HostInterface& host, const PbxMessage& message,
                               std::size_t layoutBytes);

}  // namespace pbx
