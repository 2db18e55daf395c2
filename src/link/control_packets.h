// SPDX-License-Identifier: Apache-2.0
// The link start sequence and the one-packet answers ACK, NACK and ERR.
#pragma once

#include <cstdint>

#include "core/results.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx {

// "INICOLL": link-end frame; line control 1 for 100 x 20 ms, then 0 for 100 x
// 20 ms, the host's stop request polled after every wait; seven unframed 0xEE
// and one 0x11, one write each; the link-start frame. Returns the result of the
// link-start frame (kSent or kWriteFailed), kWriteFailed when an unframed byte
// could not be written, kAborted on a stop request or an abort.
LineResult StartLink(const HostInterface& host);

// Each logs its line ("Poslan je ACK" ...) before the write and returns the
// result of SendPacket.
LineResult SendAck(const HostInterface& host);
LineResult SendNack(const HostInterface& host);
LineResult SendErr(const HostInterface& host);

inline constexpr int kLineControlWaits = 100;
inline constexpr std::uint32_t kLineControlStepMs = 20;
inline constexpr std::uint8_t kUnframedStartByte = 0xEE;
inline constexpr int kUnframedStartCount = 7;
inline constexpr std::uint8_t kUnframedEndByte = 0x11;

}  // namespace pbx
