// SPDX-License-Identifier: Apache-2.0
#include "common/civil_time.h"

#include <cstdio>

namespace pbx::common {

namespace {

// Converts between calendar dates and day counts, and between CivilTime and its ISO texts. The day
// arithmetic starts each year on 1 March, so a leap day falls at the end of a year and needs no
// special case. AddDays goes through the day count and back, which carries over month and year
// ends. The short text forms are cut out of IsoDateTime by position, and ParseDateTime is built
// from ParseDate and ParseClock.
constexpr std::int64_t kDaysPerEra = 146097;
// 0000-03-01, where an era begins, to 1970-01-01.
constexpr std::int64_t kEraStartToEpoch = 719468;

// Reads exactly count ASCII digits, with no sign or blank; value may be partly filled when it
// returns false.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // Division truncates towards zero, so an inexact quotient of mixed signs is lowered by one: -1 /
  // 400 gives -1, not 0, which keeps yearOfEra within 0 to 399.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool IsLeapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

bool IsRealDate(std::int64_t year, int month, int day) {
  // A month outside 1 to 12 has 0 days, so no day passes.
  return day >= 1 && day <= DaysInMonth(year, month);
}

bool IsRealTime(const CivilTime& t) {
  return IsRealDate(t.year, t.month, t.day) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
         t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // January and February count as months 10 and 11 of the year before.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t yearOfEra = year - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m, counted from March = 0. For
  // 1970-01-01, m = 10 gives 306; with era 4 and yearOfEra 369, dayOfEra is 135080, and 584388 +
  // 135080 - 719468 = 0.
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * kDaysPerEra + dayOfEra - kEraStartToEpoch;
}

std::int64_t DaysFromCivil(const CivilTime& t) {
  return DaysFromCivil(t.year, t.month, t.day);
}

CivilTime CivilFromDays(std::int64_t days) {
  days += kEraStartToEpoch;
  const std::int64_t era = FloorDiv(days, kDaysPerEra);
  const std::int64_t dayOfEra = days - era * kDaysPerEra;
  // Takes out the leap days before dividing by 365. The era's last day, 146096, becomes 145999 and
  // gives year 399; undivided by this correction it would give 400.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  CivilTime t;
  t.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  t.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  t.year = static_cast<int>(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
  return t;
}

CivilTime AddDays(const CivilTime& t, std::int64_t days) {
  CivilTime moved = CivilFromDays(DaysFromCivil(t) + days);
  moved.hour = t.hour;
  moved.minute = t.minute;
  moved.second = t.second;
  return moved;
}

std::string IsoDateTime(const CivilTime& t, char separator) {
  // Room for six ints of up to 11 characters, five separators and the terminator, 72 in all.
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day,
                separator, t.hour, t.minute, t.second);
  return text;
}

std::string IsoDate(const CivilTime& t) {
  // The fixed positions here and in the two functions below need a year of four characters, 0 to
  // 9999.
  return IsoDateTime(t).substr(0, 10);
}

std::string ClockText(const CivilTime& t) {
  return IsoDateTime(t).substr(11, 5);
}

std::string ClockSecondsText(const CivilTime& t) {
  return IsoDateTime(t).substr(11, 8);
}

std::optional<CivilTime> ParseDate(std::string_view text) {
  CivilTime t;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 0, 4, t.year) ||
      !Digits(text, 5, 2, t.month) || !Digits(text, 8, 2, t.day) ||
      !IsRealDate(t.year, t.month, t.day)) {
    return std::nullopt;
  }
  return t;
}

std::optional<CivilTime> ParseClock(std::string_view text) {
  CivilTime t;
  if (text.size() != 5 || text[2] != ':' || !Digits(text, 0, 2, t.hour) ||
      !Digits(text, 3, 2, t.minute) || t.hour > 23 || t.minute > 59) {
    return std::nullopt;
  }
  return t;
}

std::optional<CivilTime> ParseDateTime(std::string_view text) {
  // A shorter text gives a shorter view, which ParseDate refuses, so text[10] below exists.
  std::optional<CivilTime> date = ParseDate(text.substr(0, 10));
  if (!date || text.size() == 10) return date;
  if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
  const std::string_view clock = text.substr(11);
  const std::optional<CivilTime> hm = ParseClock(clock.substr(0, 5));
  if (!hm) return std::nullopt;
  date->hour = hm->hour;
  date->minute = hm->minute;
  if (clock.size() == 5) return date;
  if (clock.size() != 8 || clock[5] != ':' || !Digits(clock, 6, 2, date->second) ||
      date->second > 59) {
    return std::nullopt;
  }
  return date;
}

}  // namespace pbx::common
