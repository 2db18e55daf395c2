// SPDX-License-Identifier: Apache-2.0
#include "host/link/ole_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace pbx::host {

namespace {

constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;
constexpr std::int64_t kSecondsPerDay = 86400;
// 1899-12-30, day 0 of OLE dates, counted from 1970-01-01.
constexpr std::int64_t kOleEpochDays = -25569;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant).
std::int64_t DaysFromCivil(int year, int month, int day) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = month > 2 ? month - 3 : month + 9;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t days, CivilTime& t) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<int>(days - era * 146097);
  const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int mp = (5 * doy + 2) / 153;
  t.day = doy - (153 * mp + 2) / 5 + 1;
  t.month = mp < 10 ? mp + 3 : mp - 9;
  t.year = static_cast<int>(era * 400 + yoe) + (t.month <= 2 ? 1 : 0);
}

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

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool IsValid(const CivilTime& t) {
  return t.year >= kMinYear && t.year <= kMaxYear && t.day >= 1 &&
         t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
         t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

// The whole part counts days from 1899-12-30, the fraction (taken without its sign)
// is the time of that day: -1.25 is 1899-12-29 06:00.
std::optional<CivilTime> FromOle(const PbxDateTime& value) {
  if (value.status != PBX_DATETIME_VALID || !std::isfinite(value.value)) return std::nullopt;
  if (value.value < -700000.0 || value.value > 3000000.0) return std::nullopt;
  auto days = static_cast<std::int64_t>(std::trunc(value.value));
  const double fraction = std::fabs(value.value - static_cast<double>(days));
  std::int64_t seconds = std::llround(fraction * static_cast<double>(kSecondsPerDay));
  if (seconds >= kSecondsPerDay) {
    seconds -= kSecondsPerDay;
    days += value.value < 0 ? -1 : 1;
  }
  CivilTime t;
  CivilFromDays(days + kOleEpochDays, t);
  t.hour = static_cast<int>(seconds / 3600);
  t.minute = static_cast<int>(seconds / 60 % 60);
  t.second = static_cast<int>(seconds % 60);
  if (!IsValid(t)) return std::nullopt;
  return t;
}

PbxDateTime ToOle(const CivilTime& t) {
  if (!IsValid(t)) return PbxDateTime{0.0, PBX_DATETIME_INVALID};
  const auto days = static_cast<double>(DaysFromCivil(t.year, t.month, t.day) - kOleEpochDays);
  const double time = (t.hour * 3600.0 + t.minute * 60.0 + t.second) / kSecondsPerDay;
  return PbxDateTime{days >= 0 ? days + time : days - time, PBX_DATETIME_VALID};
}

std::string IsoDateTime(const CivilTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

std::string IsoDate(const CivilTime& t) {
  return IsoDateTime(t).substr(0, 10);
}

std::string ClockText(const CivilTime& t) {
  return IsoDateTime(t).substr(11, 5);
}

std::optional<std::string> IsoText(const PbxDateTime* value) {
  if (value == nullptr) return std::nullopt;
  const std::optional<CivilTime> t = FromOle(*value);
  if (!t) return std::nullopt;
  return IsoDateTime(*t);
}

std::optional<std::int64_t> SpanSeconds(const PbxDateTimeSpan* span) {
  if (span == nullptr || span->status != PBX_DATETIME_VALID || !std::isfinite(span->value) ||
      std::fabs(span->value) > 1e9) {
    return std::nullopt;
  }
  return std::llround(span->value * static_cast<double>(kSecondsPerDay));
}

std::optional<CivilTime> ParseDate(std::string_view text) {
  CivilTime t;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 0, 4, t.year) ||
      !Digits(text, 5, 2, t.month) || !Digits(text, 8, 2, t.day) || !IsValid(t)) {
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

CivilTime LocalNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec};
}

CivilTime AddDays(const CivilTime& t, int days) {
  CivilTime moved = t;
  CivilFromDays(DaysFromCivil(t.year, t.month, t.day) + days, moved);
  return moved;
}

}  // namespace pbx::host
