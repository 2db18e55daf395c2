// SPDX-License-Identifier: Apache-2.0
#include "host/link/ole_time.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace pbx::host {

namespace {

constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;
constexpr std::int64_t kSecondsPerDay = 86400;
// 1899-12-30, day 0 of OLE dates, counted from 1970-01-01.
constexpr std::int64_t kOleEpochDays = -25569;

}  // namespace

bool IsValid(const CivilTime& t) {
  return t.year >= kMinYear && t.year <= kMaxYear && common::IsRealTime(t);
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
  CivilTime t = common::CivilFromDays(days + kOleEpochDays);
  t.hour = static_cast<int>(seconds / 3600);
  t.minute = static_cast<int>(seconds / 60 % 60);
  t.second = static_cast<int>(seconds % 60);
  if (!IsValid(t)) return std::nullopt;
  return t;
}

PbxDateTime ToOle(const CivilTime& t) {
  if (!IsValid(t)) return PbxDateTime{0.0, PBX_DATETIME_INVALID};
  const auto days = static_cast<double>(common::DaysFromCivil(t) - kOleEpochDays);
  const double time = (t.hour * 3600.0 + t.minute * 60.0 + t.second) / kSecondsPerDay;
  return PbxDateTime{days >= 0 ? days + time : days - time, PBX_DATETIME_VALID};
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
  const std::optional<CivilTime> t = common::ParseDate(text);
  return t && IsValid(*t) ? t : std::nullopt;
}

std::optional<CivilTime> ParseDateTime(std::string_view text) {
  const std::optional<CivilTime> t = common::ParseDateTime(text);
  return t && IsValid(*t) ? t : std::nullopt;
}

CivilTime LocalNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace pbx::host
