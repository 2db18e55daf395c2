// SPDX-License-Identifier: Apache-2.0
// The driver's packet trace as text: one line per packet written or read,
//
//   HH:MM:SS RX: <raw> HEX: <hex> BCD; <digits>      a read (a frame or a piece of one)
//   HH:MM:SS TX: <raw> HEX <hex> BCD <digits>        a frame written
//
// ended by CR LF. The raw column holds the bytes themselves up to the first zero byte,
// so it may hold any byte, a bare LF or CR included: lines are split on CR LF only, and
// the bytes are read from the hex column ("%02X " per byte). Files are named
// <YYYYMMDD>-COM<port>.trace, one per day and port; the date comes from the name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pbxtrace {

enum class Direction { kReceived, kTransmitted };

struct TraceLine {
  std::string file;    // as given, for messages
  size_t number = 0;   // 1-based line number in the file
  std::string time;    // "HH:MM:SS" as written
  int64_t when = 0;    // seconds since 1970-01-01 00:00 local (the time alone when undated)
  bool dated = false;  // the file name gave the date
  Direction direction = Direction::kReceived;
  std::vector<uint8_t> bytes;
  std::string problem;  // not empty: the line could not be read; bytes are empty
};

// The date a trace file's name gives (days since 1970-01-01), if it follows the
// <YYYYMMDD>-COM<port>.trace pattern; any directory part is ignored.
std::optional<int64_t> DayOfFileName(std::string_view path);

// The content cut into lines at CR LF. A CR LF can also stand in the raw column (bytes
// before a frame), so a piece that does not end with a parsable line is joined with the
// pieces after it until it does, or until the next piece begins a line of its own.
struct RawLine {
  std::string_view text;
  bool ended = false;  // CR LF followed it
};
std::vector<RawLine> SplitTraceLines(std::string_view content);

// Every line of a trace file's content. The day starts at the file name's date and
// moves on by one each time the clock goes backwards (a file that runs over midnight,
// or day files put together). An unreadable line is kept with its problem.
std::vector<TraceLine> ParseTrace(std::string_view content, std::string_view fileName);

// One line as the driver writes it, CR LF included.
std::string FormatTraceLine(std::string_view time, Direction direction,
                            std::span<const uint8_t> bytes);

// Calendar conversions of days since 1970-01-01.
struct CivilDate {
  int year = 1970;
  int month = 1;
  int day = 1;
};
int64_t DaysFromCivil(const CivilDate& date);
CivilDate CivilFromDays(int64_t days);
// "YYYY-MM-DD HH:MM:SS", or "HH:MM:SS" when undated.
std::string FormatWhen(int64_t when, bool dated);

}  // namespace pbxtrace
