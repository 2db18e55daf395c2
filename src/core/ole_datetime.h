// SPDX-License-Identifier: Apache-2.0
// OLE Automation date-times and spans: the date-time values that the host and the
// driver exchange. A date-time counts days since 1899-12-30 00:00 (the fraction is
// the time of day) and carries a valid/invalid status; a span counts days.
//
// Pure computation, no OS call: the same rules on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pbxdriver/pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

inline constexpr PbxDateTime kInvalidDateTime{0.0, PBX_DATETIME_INVALID};

// The current local date-time, from the platform's clock.
PbxDateTime Now();

// Builds a date-time. Invalid when the month is not 1..12, the day does not exist
// in that month of that (Gregorian) year, the hour is above 23, the minute or
// second above 59, or the year lies outside 100..9999. Dates before 1899-12-30 are
// encoded as OLE encodes them (negative whole part, time fraction subtracted).
PbxDateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second);
inline PbxDateTime MakeDateTime(const DateParts& p) {
  return MakeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second);
}

// A span of days, hours, minutes and seconds: always valid, no range check on the
// components (90 minutes is an hour and a half).
PbxDateTimeSpan MakeSpan(int days, int hours, int minutes, int seconds);

constexpr bool IsValid(const PbxDateTime& t) {
  return t.status == PBX_DATETIME_VALID;
}

// The components of a valid date-time, rounded to the nearest second (23:59:59.9999
// is 00:00:00 of the next day). For an invalid value, and for a value whose
// rounded date lies outside 0100-01-01 to 9999-12-31, every component is -1.
DateParts PartsOf(const PbxDateTime& t);

// Whole seconds and whole minutes from `from` to `to`: the difference in days times
// 86400 (or 1440), plus 1/172800, truncated towards zero. The difference is taken on
// a linear count of days, so it crosses 1899-12-30 correctly. Negative when `to` is
// earlier; the margin is added whatever the sign (5 seconds back count as -4). 0
// when either value is invalid. The margin makes up for the rounding of doubles
// between values built from components for dates from about the year 1000 to 3000;
// further out a count may come out one short.
int64_t WholeSeconds(const PbxDateTime& from, const PbxDateTime& to);
int64_t WholeMinutes(const PbxDateTime& from, const PbxDateTime& to);

// Every timer of the driver compares a stored date-time with now. It is due once
// `elapsed` (whole seconds or minutes from the stored time to now) reaches `limit`,
// and also when now lies before the stored time: a clock set back, as at the end
// of summer time, must not hold the poll or the clock setting for the hour it
// stepped. A clock that jumps forward simply makes the timer due.
constexpr bool TimerDue(int64_t elapsed, int64_t limit) {
  return elapsed < 0 || elapsed >= limit;
}

// Formats a valid date-time with the codes %d %m %Y %H %M %S (two digits each, four
// for the year) and %% ; other characters are copied, a percent sign before any
// other character included. Writes at most out.size() - 1 characters and a
// terminator, cutting the text short when it does not fit, and nothing at all into
// an empty span; returns the length written. An invalid date-time gives the empty
// text (length 0).
std::size_t FormatDateTime(const PbxDateTime& t, const char* format, std::span<char> out);

// The formats the driver uses.
inline constexpr const char* kFormatDayMinute = "%d.%m.%Y %H:%M";  // 16 characters
inline constexpr const char* kFormatHourMinute = "%H:%M";
inline constexpr const char* kFormatTime = "%H:%M:%S";
inline constexpr const char* kFormatDate = "%Y%m%d";

}  // namespace pbx
