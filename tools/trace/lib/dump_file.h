// SPDX-License-Identifier: Apache-2.0
// The dump files of call records (PACKET.TRC, PACKET.LONG, PACKET.BAD). Each entry is
//
//   CR LF  "dd.mm.YYYY HH:MM" (when it was written)  CR LF  n x "%02X "  CR LF
//
// with n = 50 (172 bytes) for a call record, so a file begins with an empty line and
// entries are parted by one. PACKET.BAD also keeps records shorter than their layout as
// the bytes they have (n below 50, 22 + 3n bytes), and of any type: the file keeps no
// type. Read in constant memory, one entry at a time.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "packets.h"

namespace pbxtrace {

inline constexpr size_t kDumpEntrySize = 172;
inline constexpr size_t kDumpDataBytes = 50;

struct DumpEntry {
  size_t number = 0;    // 1-based
  uint64_t offset = 0;  // in the file
  uint64_t length = 0;  // bytes in the file
  std::string written;
  std::vector<uint8_t> data;  // 50 bytes, or fewer in a short entry
  std::string problem;        // not empty: the bytes are no entry
  bool Short() const { return problem.empty() && data.size() < kDumpDataBytes; }
};

// One entry, or a piece of a stretch of bytes that are no entry. A long stretch comes in
// pieces with the same number; the last has `stretchEnds`.
struct DumpItem {
  bool entry = false;
  DumpEntry parsed;     // entry
  std::string bytes;    // a piece of the stretch
  uint64_t offset = 0;  // of the piece
  bool stretchEnds = false;
};

class DumpReader {
 public:
  explicit DumpReader(std::istream& in) : in_(in) {}
  bool Next(DumpItem& item);

 private:
  bool Fill(size_t want);  // at least `want` bytes after pos_, unless the input ends first
  size_t EntryAt(size_t at, DumpEntry* entry);  // its length there, or 0

  std::istream& in_;
  std::string buffer_;
  size_t pos_ = 0;
  uint64_t base_ = 0;  // the file offset of buffer_[0]
  size_t number_ = 0;
  bool eof_ = false;
  bool inStretch_ = false;
};

// Every entry of the content, a stretch of bytes that are no entry as one entry each.
std::vector<DumpEntry> ParseDump(std::string_view content);

// Entries one at a time, stretches of bytes that are no entry made whole.
class DumpEntryReader {
 public:
  explicit DumpEntryReader(std::istream& in) : items_(in) {}
  bool Next(DumpEntry& entry);

 private:
  DumpReader items_;
};

// An entry as a call-record packet for the filters and outputs: the time is the moment
// the entry was written, the line its number. A short entry is a "short record".
Packet DumpPacket(const DumpEntry& entry, const std::string& file);
std::vector<Packet> DumpPackets(const std::vector<DumpEntry>& entries, const std::string& file);

// One entry as the driver writes it: the first 50 bytes of the data.
std::string FormatDumpEntry(std::string_view written, const std::vector<uint8_t>& data);

}  // namespace pbxtrace
