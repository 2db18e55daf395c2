// SPDX-License-Identifier: Apache-2.0
// The driver's packet trace as text: one line per packet written or read,
//
//   HH:MM:SS RX: <raw> HEX: <hex> BCD; <digits>      a read (a frame or a piece of one)
//   HH:MM:SS TX: <raw> HEX <hex> BCD <digits>        a frame written
//
// ended by CR LF. The raw column holds the bytes themselves up to the first zero byte,
// so it may hold any byte, a bare LF or CR included: lines are split on CR LF only, and
// the bytes are read from the hex column ("%02X " per byte). Files are named
// <YYYYMMDD>-COM<port>.trace, one per day and port. Reading a file, line by line in
// constant memory, is trace_reader.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/civil_time.h"

namespace pbxtrace {

enum class Direction { kReceived, kTransmitted };

struct TraceLine {
  std::string file;    // as given, for messages
  size_t number = 0;   // 1-based line number in the file
  std::string time;    // "HH:MM:SS" as written
  int64_t when = 0;    // seconds since 1970-01-01 00:00 local (the time alone when undated)
  bool dated = false;  // the day is known (the file's name, --date, or its clock settings)
  Direction direction = Direction::kReceived;
  std::vector<uint8_t> bytes;
  std::string problem;  // not empty: the line could not be read; bytes are empty
};

// The date a trace file's name gives (days since 1970-01-01), if it follows the
// <YYYYMMDD>-COM<port>.trace pattern; any directory part is ignored.
std::optional<int64_t> DayOfFileName(std::string_view path);

// The longest line the driver writes: the time and labels, a raw column of up to 1024
// bytes, their hex and digits. A line longer than this is no trace line.
inline constexpr size_t kMaxTraceLine = 16 * 1024;

// How a line of text begins: its second of the day and direction, when it begins as a
// trace line does ("HH:MM:SS RX: " or "HH:MM:SS TX: ").
struct LineStart {
  std::optional<int> second;
  std::optional<Direction> direction;
  bool Begins() const { return second.has_value() && direction.has_value(); }
};
LineStart ReadLineStart(std::string_view text);
inline constexpr size_t kTimeLength = 8;  // "HH:MM:SS"
inline constexpr size_t kRawColumn = 13;  // after "HH:MM:SS RX: "

// The bytes of a line whose columns agree with each other (the raw column, the hex
// column and the digits column); nullopt otherwise. Time linear in the line.
std::optional<std::vector<uint8_t>> ReadColumns(std::string_view text);

// The end of a line: where its hex marker begins and the bytes of its hex column, when
// the hex and digits columns agree. The raw column before it is not looked at, so this
// also reads the last piece of a line whose raw column holds CR LF.
struct LineTail {
  size_t hexMarkerAt = 0;
  std::vector<uint8_t> bytes;
};
std::optional<LineTail> ReadLineTail(std::string_view text, Direction direction);
// The length of the raw column the driver writes for these bytes: up to the first zero.
size_t RawLength(std::span<const uint8_t> bytes);

// Every line of a trace file's content in memory, dated by the file's name (the
// tests', the replay's; defined with the reader, trace_reader.cpp).
std::vector<TraceLine> ParseTrace(std::string_view content, std::string_view fileName);

// "ED ED 12": the bytes in hex, parted by blanks.
std::string HexText(std::span<const uint8_t> bytes);

// One line as the driver writes it, CR LF included.
std::string FormatTraceLine(std::string_view time, Direction direction,
                            std::span<const uint8_t> bytes);

// Calendar conversions of days since 1970-01-01: the tools' common ones.
using CivilDate = pbx::common::CivilTime;
using pbx::common::CivilFromDays;
using pbx::common::DaysFromCivil;
// "YYYY-MM-DD HH:MM:SS", or "HH:MM:SS" when undated.
std::string FormatWhen(int64_t when, bool dated);

}  // namespace pbxtrace
