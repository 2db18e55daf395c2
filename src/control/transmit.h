// SPDX-License-Identifier: Apache-2.0
// Request transmission: once per pass, decides what happens to the request slot
// (wait for the answer, repeat, take the host's next command, or poll the
// exchange for stored records) and sends the request's packet.
#pragma once

#include "core/collect_poll.h"
#include "core/results.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

// kGoOn, or kEndRun when the host ends the run (a stop request, a positive
// GetNextRequest, an aborted write). The idle poll goes out only when the host
// has nothing to send, a whole second has passed since `poll.lastCollectTime`
// (which it then renews) and the line is not busy (`poll.lineBusy`).
StepResult TransmitStep(const HostInterface& host, HostRequest& slot, CollectPoll& poll);

// Counts one repeat of the pending request; when the repeats are exhausted it
// fails a host request, checks the port and queues a new link start.
void RetryRequest(const HostInterface& host, HostRequest& slot);

// Sets the exchange's clock ("IMPORADATA") from the current date-time; the result
// of SendPacket.
LineResult SendClockSync(const HostInterface& host);

}  // namespace pbx
