// Record dispatch: every message the receive step returns goes here, with the
// message of the pass before for the duplicate filter.
#pragma once

#include "link/message.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

// kGoOn, or kEndRun when an answer to the exchange was aborted or a decoder ended
// the run. `previous` may be null; `current` may be null and is changed only for
// type 0x0D (data byte 10 cleared).
int HandleMessage(const HostInterface& host, const PbxMessage* previous, PbxMessage* current);

}  // namespace pbx
