// SPDX-License-Identifier: Apache-2.0
// OLE Automation date-times, computed on a linear count of days.
//
// An OLE date stores the whole days since 1899-12-30 and the time of day as the
// fraction. Before 1899-12-30 the whole part is negative while the time still runs
// forward, so the fraction is subtracted: -1.25 is 1899-12-29 06:00, not 1899-12-28
// 18:00. Every computation here first turns such a value into a linear count of
// days (-1.25 becomes -0.75), where the difference of two values is their distance
// and floor() gives the day.
#include "core/ole_datetime.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace pbx {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;

// Half a second in days. The whole-second and whole-minute counts add it to a
// count that is already in seconds or minutes, which makes it a tiny margin that
// absorbs the rounding error of date-times built from components.
constexpr double kCountMargin = 1.0 / 172800.0;

// Day number of 1899-12-30 counted from 1970-01-01, the origin of DaysFromCivil.
constexpr std::int64_t kOleEpochDays = -25569;

// Linear day numbers of 0100-01-01 and 9999-12-31 relative to 1899-12-30.
constexpr std::int64_t kFirstDay = -657434;
constexpr std::int64_t kLastDay = 2958465;

constexpr bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int DaysInMonth(int year, int month) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date, and back (the
// era-based algorithms of H. Hinnant: exact for every year in range).
constexpr std::int64_t DaysFromCivil(int year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;  // March is 0
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int year;
  int month;
  int day;
};

constexpr CivilDate CivilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)};
}

static_assert(DaysFromCivil(1899, 12, 30) == kOleEpochDays);
static_assert(DaysFromCivil(kMinYear, 1, 1) - kOleEpochDays == kFirstDay);
static_assert(DaysFromCivil(kMaxYear, 12, 31) - kOleEpochDays == kLastDay);

// The OLE value as a linear count of days since 1899-12-30 00:00.
double LinearDays(double ole) {
  if (ole >= 0.0) return ole;
  const double whole = std::ceil(ole);  // towards zero
  const double time = whole - ole;      // the time of day, 0 <= time < 1
  return whole + time;
}

// Inverse of LinearDays for a whole day number and the seconds into that day.
double OleValue(std::int64_t day, std::int64_t secondOfDay) {
  const double time = static_cast<double>(secondOfDay) / static_cast<double>(kSecondsPerDay);
  const double whole = static_cast<double>(day);
  return day >= 0 ? whole + time : whole - time;
}

// Truncates a count towards zero into 64 bits; not-a-number gives 0 and a count
// beyond the 64-bit range saturates (neither comes from two valid date-times).
std::int64_t TruncatedCount(double count) {
  if (std::isnan(count)) return 0;
  constexpr double kLimit = 9.0e18;
  if (count >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (count <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(count));
}

// Whole counts of `unitsPerDay` units from `from` to `to`; 0 when either operand
// is invalid.
std::int64_t WholeUnits(const PbxDateTime& from, const PbxDateTime& to, double unitsPerDay) {
  if (!IsValid(from) || !IsValid(to)) return 0;
  const double days = LinearDays(to.value) - LinearDays(from.value);
  return TruncatedCount(days * unitsPerDay + kCountMargin);
}

constexpr DateParts kInvalidParts{-1, -1, -1, -1, -1, -1};

// Appends up to `width` decimal digits of `value` (zero-padded) within the room
// left before the terminator.
void PutNumber(int value, int width, std::span<char> out, std::size_t& length) {
  char digits[4] = {};
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  for (int i = 0; i < width && length + 1 < out.size(); ++i)
    out[length++] = digits[i];
}

}  // namespace

PbxDateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < kMinYear || year > kMaxYear) return kInvalidDateTime;
  if (month < 1 || month > 12) return kInvalidDateTime;
  if (day < 1 || day > DaysInMonth(year, month)) return kInvalidDateTime;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return kInvalidDateTime;
  }
  const std::int64_t days = DaysFromCivil(year, month, day) - kOleEpochDays;
  const std::int64_t secondOfDay = std::int64_t{hour} * 3600 + minute * 60 + second;
  return {OleValue(days, secondOfDay), PBX_DATETIME_VALID};
}

PbxDateTimeSpan MakeSpan(int days, int hours, int minutes, int seconds) {
  // Summed in whole seconds first, so equal totals give equal spans whatever the
  // split (0:75:00 and 1:15:00 are the same double).
  const std::int64_t total = std::int64_t{days} * kSecondsPerDay + std::int64_t{hours} * 3600 +
                             std::int64_t{minutes} * 60 + seconds;
  return {static_cast<double>(total) / static_cast<double>(kSecondsPerDay), PBX_DATETIME_VALID};
}

DateParts PartsOf(const PbxDateTime& t) {
  if (!IsValid(t) || !std::isfinite(t.value)) return kInvalidParts;
  const double linear = LinearDays(t.value);
  // Checked before rounding so that the conversion to an integer stays defined.
  if (linear < static_cast<double>(kFirstDay - 1) || linear > static_cast<double>(kLastDay + 2)) {
    return kInvalidParts;
  }
  // Rounded to the nearest second as a whole: 23:59:59.9999 is 00:00:00 of the
  // next day.
  const std::int64_t seconds = std::llround(linear * static_cast<double>(kSecondsPerDay));
  std::int64_t day = seconds / kSecondsPerDay;
  std::int64_t secondOfDay = seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --day;
  }
  if (day < kFirstDay || day > kLastDay) return kInvalidParts;
  const CivilDate date = CivilFromDays(day + kOleEpochDays);
  const int s = static_cast<int>(secondOfDay);
  return {date.year, date.month, date.day, s / 3600, s / 60 % 60, s % 60};
}

int64_t WholeSeconds(const PbxDateTime& from, const PbxDateTime& to) {
  return WholeUnits(from, to, 86400.0);
}

int64_t WholeMinutes(const PbxDateTime& from, const PbxDateTime& to) {
  return WholeUnits(from, to, 1440.0);
}

std::size_t FormatDateTime(const PbxDateTime& t, const char* format, std::span<char> out) {
  if (out.empty()) return 0;
  out[0] = '\0';
  const DateParts p = PartsOf(t);
  if (p.year < 0 || format == nullptr) return 0;

  std::size_t length = 0;
  for (const char* f = format; *f != '\0' && length + 1 < out.size(); ++f) {
    if (*f != '%' || f[1] == '\0') {
      out[length++] = *f;
      continue;
    }
    ++f;
    switch (*f) {
      case 'd':
        PutNumber(p.day, 2, out, length);
        break;
      case 'm':
        PutNumber(p.month, 2, out, length);
        break;
      case 'Y':
        PutNumber(p.year, 4, out, length);
        break;
      case 'H':
        PutNumber(p.hour, 2, out, length);
        break;
      case 'M':
        PutNumber(p.minute, 2, out, length);
        break;
      case 'S':
        PutNumber(p.second, 2, out, length);
        break;
      case '%':
        out[length++] = '%';
        break;
      default:  // not a code: the percent sign and the character are copied
        out[length++] = '%';
        if (length + 1 < out.size()) out[length++] = *f;
        break;
    }
  }
  out[length] = '\0';
  return length;
}

PbxDateTime Now() {
  return MakeDateTime(Sys().localNow());
}

}  // namespace pbx
