// What every record decoder shares: the answer to the exchange once the host has
// seen the record, and the refusal of a record too short for its layout.
#pragma once

#include <cstdint>

#include "link/message.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

// The exchange gets an ACK for every record decoded, also one the host refused:
// only a refusal with the host asking to stop gets a NACK, and then the run ends
// (kAborted whatever the NACK gave). Otherwise the result of the ACK.
int AnswerRecord(const HostInterface& host, std::int32_t postResult);

// True when `message` carries every data byte of the record layout of packet
// type `layout` (the 0x0D alarm is read with the layout of 0x06).
bool FitsLayout(const PbxMessage& message, std::uint8_t layout);

// A record shorter than its layout is never read: one line naming its type, its
// length and the length of `layout`, a NACK, and the host does not see it. The
// result of the NACK, so the run goes on unless the NACK was aborted.
int RefuseShortRecord(const HostInterface& host, const PbxMessage& message, std::uint8_t layout);

}  // namespace pbx
