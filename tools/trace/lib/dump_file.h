// SPDX-License-Identifier: Apache-2.0
// The dump files of call records (PACKET.TRC, PACKET.LONG, PACKET.BAD). Each entry is
// 172 bytes:
//
//   CR LF  "dd.mm.YYYY HH:MM" (when it was written)  CR LF  50 x "%02X "  CR LF
//
// so a file begins with an empty line and entries are parted by one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packets.h"

namespace pbxtrace {

inline constexpr size_t kDumpEntrySize = 172;
inline constexpr size_t kDumpDataBytes = 50;

struct DumpEntry {
  size_t number = 0;  // 1-based
  size_t offset = 0;  // in the file
  std::string written;
  std::vector<uint8_t> data;  // 50 bytes when readable
  std::string problem;        // not empty: the entry could not be read
};

// Every entry of the content. Bytes that do not form an entry are reported as one
// unreadable entry each, and reading goes on at the next entry's start.
std::vector<DumpEntry> ParseDump(std::string_view content);

// The entries as call-record packets for the filters and outputs: the time is the
// moment the entry was written, the line its number.
std::vector<Packet> DumpPackets(const std::vector<DumpEntry>& entries, const std::string& file);

// One entry as the driver writes it.
std::string FormatDumpEntry(std::string_view written, const std::vector<uint8_t>& data);

}  // namespace pbxtrace
