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

#include "common/civil_time.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx::host {

// The calendar and its ISO texts are the tools' common ones.
using common::AddDays;
using common::CivilTime;
using common::ClockText;
using common::DaysInMonth;
using common::IsoDate;
using common::IsoDateTime;
using common::ParseClock;  // HH:MM (date left at 1970-01-01)

// A real date-time of the years an OLE date of the driver's holds here (100 to 9999).
bool IsValid(const CivilTime& t);

// The calendar reading of a valid date-time, rounded to the second; nullopt for an
// invalid one or one outside the years 100 to 9999.
std::optional<CivilTime> FromOle(const PbxDateTime& value);
// An invalid value when the components do not form a date-time of those years.
PbxDateTime ToOle(const CivilTime& t);

// What the store keeps of the callbacks' values: nullopt (NULL) for a null pointer
// or an invalid value.
std::optional<std::string> IsoText(const PbxDateTime* value);
std::optional<std::int64_t> SpanSeconds(const PbxDateTimeSpan* span);

// Parsers for the command line: strict formats, real dates of those years only.
std::optional<CivilTime> ParseDate(std::string_view text);      // YYYY-MM-DD
std::optional<CivilTime> ParseDateTime(std::string_view text);  // date [T or blank HH:MM[:SS]]

// The local wall clock, to the second.
CivilTime LocalNow();

}  // namespace pbx::host
