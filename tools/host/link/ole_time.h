// SPDX-License-Identifier: Apache-2.0
// The driver's date-times are OLE Automation dates (days since 1899-12-30, the
// fraction the time of day, with a valid/invalid status). The host keeps them as
// ISO 8601 text in local time ("2024-03-10T14:05:00"), an invalid one as NULL, and
// spans as whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pbxdriver/pbxdriver.h"

namespace pbx::host {

struct CivilTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// Days of a month of the Gregorian calendar; 0 for a month outside 1 to 12.
int DaysInMonth(int year, int month);
bool IsValid(const CivilTime& t);

// The calendar reading of a valid date-time, rounded to the second; nullopt for an
// invalid one or one outside the years 100 to 9999.
std::optional<CivilTime> FromOle(const PbxDateTime& value);
// An invalid value when the components do not form a date-time of those years.
PbxDateTime ToOle(const CivilTime& t);

// "YYYY-MM-DDTHH:MM:SS", "YYYY-MM-DD", "HH:MM".
std::string IsoDateTime(const CivilTime& t);
std::string IsoDate(const CivilTime& t);
std::string ClockText(const CivilTime& t);

// What the store keeps of the callbacks' values: nullopt (NULL) for a null pointer
// or an invalid value.
std::optional<std::string> IsoText(const PbxDateTime* value);
std::optional<std::int64_t> SpanSeconds(const PbxDateTimeSpan* span);

// Parsers for the command line: strict formats, real dates only.
std::optional<CivilTime> ParseDate(std::string_view text);      // YYYY-MM-DD
std::optional<CivilTime> ParseClock(std::string_view text);     // HH:MM (date left at 0)
std::optional<CivilTime> ParseDateTime(std::string_view text);  // date [T or blank HH:MM[:SS]]

// The local wall clock, to the second.
CivilTime LocalNow();
CivilTime AddDays(const CivilTime& t, int days);

}  // namespace pbx::host
