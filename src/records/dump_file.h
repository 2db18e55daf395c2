// SPDX-License-Identifier: Apache-2.0
// The packet dump files: every call record as it arrived, in hexadecimal, so the
// exchange's raw data can be looked at whatever the driver made of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pbx {

// In the host's current directory: every call record, and again every call of an
// hour or more.
inline constexpr const char* kPacketDumpFile = "PACKET.TRC";
inline constexpr const char* kLongCallDumpFile = "PACKET.LONG";
// A record the driver refused and the exchange then sent again, taken without
// being handled so that it no longer blocks the exchange's queue.
inline constexpr const char* kRefusedDumpFile = "PACKET.BAD";

// The bytes an entry shows: a call record's whole layout.
inline constexpr std::size_t kDumpBytes = 50;

// Appends one entry: CR LF, now as "%d.%m.%Y %H:%M", CR LF, data bytes 0 to 49 (or
// as many as there are) each as two upper-case hex digits and a blank, CR LF. A
// whole record makes 172 bytes. A file that cannot be opened or written is
// skipped without a word: the dump is an aid, the record goes on regardless.
void AppendPacketDump(const char* fileName, std::span<const std::uint8_t> data);

}  // namespace pbx
