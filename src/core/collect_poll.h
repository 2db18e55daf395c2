// SPDX-License-Identifier: Apache-2.0
// What the idle poll looks at: when this run last asked the exchange for its
// stored records, and whether something is still on its way on the line.
//
// Each run keeps its own, so two ports in one process each poll once a second.
// The poll never goes out while the line is busy: the exchange answers a collect
// request that crosses a record it has sent by sending that record again, and
// since an ACK names no record, the ACK to the copy would be counted for the next
// record, already on its way. That record would be gone. So the poll waits for a
// pass in which nothing came. The timer's clock setting holds it too: nothing
// waits for that setting, and its ACK, still on the line, would answer the poll,
// which would then go out again into the record it had fetched.
#pragma once

#include "pbxdriver/pbxdriver.h"

namespace pbx {

struct CollectPoll {
  // Set when the run starts, by the idle poll and by the answer to the
  // exchange's own collection request.
  PbxDateTime lastCollectTime{};
  // The pass before received a message or sent the clock setting: no poll in
  // this pass. A record means the exchange is sending its stored records; an
  // answer (the ACK to a host command, say) may have come between two of them,
  // with the stream going on behind it.
  bool lineBusy = false;
};

}  // namespace pbx
