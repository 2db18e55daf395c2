// SPDX-License-Identifier: Apache-2.0
// The packet types the driver sends, and those it must tell apart on receiving.
#pragma once

#include <cstdint>

namespace pbx::packet {

// To the exchange.
inline constexpr std::uint8_t kCollect = 0x21;        // collect stored records ("L_TOT_REC")
inline constexpr std::uint8_t kClassFollowUp = 0x22;  // the packed extension after a class change
inline constexpr std::uint8_t kClearMeter = 0x24;     // "75"
inline constexpr std::uint8_t kSetClass = 0x25;       // "63"
inline constexpr std::uint8_t kClosePhone = 0x27;     // "74"
inline constexpr std::uint8_t kSetWakeup = 0x2A;      // "64"
inline constexpr std::uint8_t kCancelWakeup = 0x2B;   // "65"
inline constexpr std::uint8_t kSetClock = 0x31;       // "IMPORADATA"
inline constexpr std::uint8_t kHostLogin = 0xFD;      // "STARTHOST", carries the password
inline constexpr std::uint8_t kLinkStart = 0xD6;      // last step of "INICOLL"
inline constexpr std::uint8_t kLinkEnd = 0xD7;  // first step of "INICOLL", last packet of a run

// Both ways.
inline constexpr std::uint8_t kAck = 0xE5;
inline constexpr std::uint8_t kNack = 0xD9;
inline constexpr std::uint8_t kErr = 0xEB;

// From the exchange. The records it sends have their table in
// records/record_kinds.h.
inline constexpr std::uint8_t kNoNewRecords = 0x00;
inline constexpr std::uint8_t kCollectRequest = 0xFE;  // the exchange asks to be collected
// Letters the exchange may send; the run keeps a copy of the latest (see run.cpp).
inline constexpr std::uint8_t kLetterI = 0x49;
inline constexpr std::uint8_t kLetterSmallI = 0x69;

}  // namespace pbx::packet
