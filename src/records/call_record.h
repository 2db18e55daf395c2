// Call records (packet type 0x01): one finished call from an extension.
#pragma once

#include "link/message.h"
#include "pbxdriver/pbxdriver.h"
#include "records/record_answer.h"

namespace pbx {

// Dumps the record, checks its date and start time, logs it, posts it and answers
// the exchange. A record with an impossible date or time, or shorter than its 50
// bytes, is refused with a NACK and never reaches the host. kAborted when the run
// must end, otherwise the result of the ACK or NACK sent.
RecordResult HandleCallRecord(const HostInterface& host, const PbxMessage& message);

}  // namespace pbx
