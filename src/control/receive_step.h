// SPDX-License-Identifier: Apache-2.0
// Response handling: reads at most one packet and, while a request awaits its
// answer, applies it to the slot (ACK, NACK, ERR, the collect answers).
#pragma once

#include "core/results.h"
#include "link/message.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

// The packet read (owned by the caller from then on) or null; `status` as the
// reception set it, turned into kAbort when the host asks to stop.
MessagePtr ReceiveStep(const HostInterface& host, HostRequest& slot, ReceiveStatus& status);

}  // namespace pbx
