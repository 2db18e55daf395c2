// SPDX-License-Identifier: Apache-2.0
// Record dispatch: every message the receive step returns goes here, with the
// message of the pass before for the duplicate filter.
#pragma once

#include <cstdint>

#include "core/collect_poll.h"
#include "core/results.h"
#include "link/message.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

// What the dispatcher keeps of one run from pass to pass.
struct RecordMemory {
  CollectPoll poll;
  // A copy of the last record the driver refused with NACK because it could not
  // read it. The exchange keeps such a record and sends it again, for ever: the
  // second arrival is acknowledged and put into PACKET.BAD instead of being
  // handled, so the records behind it can come.
  MessagePtr refused;
};

// kGoOn, or kEndRun when an answer to the exchange was aborted or a decoder ended
// the run. `previous` may be null; `current` may be null and is changed only for
// type 0x0D (data byte 10 cleared).
StepResult HandleMessage(const HostInterface& host, RecordMemory& memory,
                         const PbxMessage* previous, PbxMessage* current);

}  // namespace pbx
