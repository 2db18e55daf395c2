// SPDX-License-Identifier: Apache-2.0
// Shape checks of the files the driver appends to. A trace file is a run of whole
// lines and a dump file a run of whole 172-byte entries; where a write failed
// part-way the file may hold a cleanly cut one (a prefix of a line or entry), and
// what follows a cut begins a whole line or entry again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pbx::test {

struct FileShape {
  int whole = 0;
  int cut = 0;
  std::string error;  // empty when the file has its shape
  // Dump files: the data bytes of each whole entry, in order.
  std::vector<std::vector<std::uint8_t>> entries;

  bool ok() const { return error.empty(); }
};

// A trace line is the time, the direction's label, the bytes as characters up to
// the first zero, their hex items and their packed digits, then CR LF; the raw
// field may hold any byte, CR and LF included, so the line is parsed, not split.
FileShape CheckTraceFile(std::string_view text);

// A dump entry: CR LF, the date-time "dd.mm.yyyy hh:mm", CR LF, fifty hex items,
// CR LF.
FileShape CheckDumpFile(std::string_view text);

inline constexpr std::size_t kDumpEntrySize = 172;

}  // namespace pbx::test
