// SPDX-License-Identifier: Apache-2.0
#include "pms/clock.h"

#include <cstdio>

namespace pbx::pms {
namespace {

std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::string TwoDigits(int a, int b, int c) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%02d", a % 100, b % 100, c % 100);
  return text;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's formula).
std::int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

const std::int64_t kEpoch2000 = DaysFromCivil(2000, 1, 1);

}  // namespace

bool ValidDate(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string FormatDate(const DateTime& at) {
  return TwoDigits(at.year, at.month, at.day);
}

std::string FormatTime(const DateTime& at) {
  return TwoDigits(at.hour, at.minute, at.second);
}

std::string IsoText(const DateTime& at) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", at.year % 10000, at.month % 100,
                at.day % 100, at.hour % 100, at.minute % 100, at.second % 100);
  return text;
}

std::optional<DateTime> ParseIso(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  const auto h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || !ValidDate(*y, *mo, *d) || *h > 23 || *mi > 59 ||
      *s > 59) {
    return std::nullopt;
  }
  return DateTime{*y, *mo, *d, *h, *mi, *s};
}

std::optional<DateTime> ParseDate(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  const auto y = Digits(text, 0, 2), m = Digits(text, 2, 2), d = Digits(text, 4, 2);
  if (!y || !m || !d || !ValidDate(2000 + *y, *m, *d)) return std::nullopt;
  return DateTime{2000 + *y, *m, *d, 0, 0, 0};
}

std::optional<DateTime> ParseTime(std::string_view text, DateTime day) {
  if (text.size() != 6 && text.size() != 4) return std::nullopt;
  const auto h = Digits(text, 0, 2), m = Digits(text, 2, 2);
  const auto s = text.size() == 6 ? Digits(text, 4, 2) : std::optional<int>(0);
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  day.hour = *h;
  day.minute = *m;
  day.second = *s;
  return day;
}

std::int64_t SecondsOf(const DateTime& at) {
  const std::int64_t days = DaysFromCivil(at.year, at.month, at.day) - kEpoch2000;
  return days * 86400 + at.hour * 3600 + at.minute * 60 + at.second;
}

DateTime FromSeconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  DateTime at;
  CivilFromDays(days + kEpoch2000, at.year, at.month, at.day);
  at.hour = static_cast<int>(rest / 3600);
  at.minute = static_cast<int>(rest / 60 % 60);
  at.second = static_cast<int>(rest % 60);
  return at;
}

std::string FormatDuration(std::int64_t seconds, DurationFormat format) {
  if (seconds < 0) seconds = 0;
  if (format == DurationFormat::kSeconds) return std::to_string(seconds);
  const std::int64_t hours = seconds / 3600 > 99 ? 99 : seconds / 3600;
  return TwoDigits(static_cast<int>(hours), static_cast<int>(seconds / 60 % 60),
                   static_cast<int>(seconds % 60));
}

}  // namespace pbx::pms
