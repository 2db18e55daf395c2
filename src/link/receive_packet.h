// SPDX-License-Identifier: Apache-2.0
// Reading one packet from the exchange, a byte at a time through the host's
// ReadByte: validated, traced, and returned as a message.
#pragma once

#include "core/results.h"
#include "link/message.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

// The bytes of one call kept for the trace; later bytes are still processed.
inline constexpr std::size_t kCaptureSize = 1024;

// Reads until a frame is complete, a frame is refused, or ReadByte gives up.
// `status` is always set; a message comes back only with ReceiveStatus::kMessage.
// Every byte read (up to kCaptureSize) is traced as received, once per call.
MessagePtr ReceivePacket(const HostInterface& host, ReceiveStatus& status);

}  // namespace pbx
