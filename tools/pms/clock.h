// SPDX-License-Identifier: Apache-2.0
// Time on the PMS link. Dates go as YYMMDD and times as HHMMSS in the hotel's
// local time; some PMS products send times as HHMM, which is read as HH:MM:00.
// Two-digit years are 2000 to 2099.
//
// Nothing here reads a clock: the caller passes the time in (Instant), so the
// link and the engine run in virtual time under test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pbx::pms {

struct DateTime {
  int year = 2000;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool operator==(const DateTime&) const = default;
};

// What the caller knows of now: a steady count of milliseconds for the timers,
// and the hotel's local wall-clock time for the records' DA and TI fields.
struct Instant {
  std::int64_t ms = 0;
  DateTime local;
};

bool ValidDate(int year, int month, int day);

// "YYMMDD" and "HHMMSS".
std::string FormatDate(const DateTime& at);
std::string FormatTime(const DateTime& at);
// "YYYY-MM-DDTHH:MM:SS", as the store keeps it.
std::string IsoText(const DateTime& at);
std::optional<DateTime> ParseIso(std::string_view text);

// A date from YYMMDD; a time of day from HHMMSS or HHMM, set into `day`.
std::optional<DateTime> ParseDate(std::string_view text);
std::optional<DateTime> ParseTime(std::string_view text, DateTime day);

// Seconds since 2000-01-01 00:00:00 of the same local clock: to compare and to
// add spans, never to tell a time zone.
std::int64_t SecondsOf(const DateTime& at);
DateTime FromSeconds(std::int64_t seconds);

// A duration: DU is seconds in some installations and HHMMSS in others.
enum class DurationFormat { kSeconds, kHhmmss };
std::string FormatDuration(std::int64_t seconds, DurationFormat format);

}  // namespace pbx::pms
