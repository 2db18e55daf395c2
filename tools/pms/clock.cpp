// SPDX-License-Identifier: Apache-2.0
#include "pms/clock.h"

#include <cstdio>

#include "common/civil_time.h"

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

const std::int64_t kEpoch2000 = common::DaysFromCivil(2000, 1, 1);

}  // namespace

bool ValidDate(int year, int month, int day) {
  return common::IsRealDate(year, month, day);
}

std::string FormatDate(const DateTime& at) {
  return TwoDigits(at.year, at.month, at.day);
}

std::string FormatTime(const DateTime& at) {
  return TwoDigits(at.hour, at.minute, at.second);
}

std::string IsoText(const DateTime& at) {
  return common::IsoDateTime({at.year % 10000, at.month % 100, at.day % 100, at.hour % 100,
                              at.minute % 100, at.second % 100});
}

std::optional<DateTime> ParseIso(std::string_view text) {
  if (text.size() != 19 || text[10] != 'T') return std::nullopt;
  const std::optional<common::CivilTime> t = common::ParseDateTime(text);
  if (!t) return std::nullopt;
  return DateTime{t->year, t->month, t->day, t->hour, t->minute, t->second};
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
  const std::int64_t days = common::DaysFromCivil(at.year, at.month, at.day) - kEpoch2000;
  return days * 86400 + at.hour * 3600 + at.minute * 60 + at.second;
}

DateTime FromSeconds(std::int64_t seconds) {
  const std::int64_t days = common::FloorDiv(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  const common::CivilTime date = common::CivilFromDays(days + kEpoch2000);
  DateTime at{date.year, date.month, date.day, 0, 0, 0};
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
