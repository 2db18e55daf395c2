// SPDX-License-Identifier: Apache-2.0
// Dates and times of the proleptic Gregorian calendar with no time zone (a local
// wall clock as the exchange and the hotel read it), counted in days since
// 1970-01-01, and their ISO 8601 texts. One implementation for the programs
// around the driver; the driver keeps its own (it depends on nothing here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pbx::common {

struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// a / b rounded towards minus infinity (b > 0).
std::int64_t FloorDiv(std::int64_t a, std::int64_t b);

bool IsLeapYear(std::int64_t year);
// Days of a month; 0 for a month outside 1 to 12.
int DaysInMonth(std::int64_t year, int month);
// A real date: month 1 to 12, day within its month.
bool IsRealDate(std::int64_t year, int month, int day);
// A real date and a time of day from 00:00:00 to 23:59:59.
bool IsRealTime(const CivilTime& t);

// Days since 1970-01-01 (negative before it), and back, the time of day left at
// midnight (H. Hinnant's era-based algorithms: an era is 400 years, 146097 days).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
std::int64_t DaysFromCivil(const CivilTime& t);
CivilTime CivilFromDays(std::int64_t days);
// The same time of day, `days` later (earlier when negative).
CivilTime AddDays(const CivilTime& t, std::int64_t days);

// "YYYY-MM-DDTHH:MM:SS" (another separator for "YYYY-MM-DD HH:MM:SS"),
// "YYYY-MM-DD", "HH:MM", "HH:MM:SS".
std::string IsoDateTime(const CivilTime& t, char separator = 'T');
std::string IsoDate(const CivilTime& t);
std::string ClockText(const CivilTime& t);
std::string ClockSecondsText(const CivilTime& t);

// Strict readers, real dates and times only.
std::optional<CivilTime> ParseDate(std::string_view text);   // YYYY-MM-DD
std::optional<CivilTime> ParseClock(std::string_view text);  // HH:MM (the date left as it is)
// YYYY-MM-DD, optionally T or a blank and HH:MM or HH:MM:SS.
std::optional<CivilTime> ParseDateTime(std::string_view text);

}  // namespace pbx::common
