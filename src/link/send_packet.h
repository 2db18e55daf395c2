// SPDX-License-Identifier: Apache-2.0
// Writing a framed packet to the exchange.
#pragma once

#include <cstdint>
#include <span>

#include "core/results.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

// Frames `data` as a packet of `type` and hands the whole frame to the host's
// WriteBytes in one call. kSent: written, traced, and 100 ms waited; kWriteFailed:
// the host reported an error, logged, not traced, no wait; kAborted: WriteBytes
// answered -99 (nothing logged or traced). Data longer than kMaxSendData is never
// sent (kWriteFailed, logged as a failed write).
LineResult SendPacket(const HostInterface& host, std::uint8_t type,
                      std::span<const std::uint8_t> data = {});

// The pause after every packet written, so the exchange can take it in.
inline constexpr std::uint32_t kPauseAfterPacketMs = 100;

}  // namespace pbx
