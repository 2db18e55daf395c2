// SPDX-License-Identifier: Apache-2.0
#include "core/ole_datetime.h"
#include "support/date_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

namespace pbx {
namespace {

std::string Show(const DateParts& p) {
  return std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day) +
         " " + std::to_string(p.hour) + ":" + std::to_string(p.minute) + ":" +
         std::to_string(p.second);
}

void ExpectParts(const DateParts& expected, const DateParts& actual) {
  EXPECT_EQ(expected.year, actual.year);
  EXPECT_EQ(expected.month, actual.month);
  EXPECT_EQ(expected.day, actual.day);
  EXPECT_EQ(expected.hour, actual.hour);
  EXPECT_EQ(expected.minute, actual.minute);
  EXPECT_EQ(expected.second, actual.second);
}

constexpr DateParts kAllMinusOne{-1, -1, -1, -1, -1, -1};

// --- Validity -------------------------------------------------------------------

struct ValidityCase {
  DateParts parts;
  bool valid;
};

constexpr ValidityCase kValidityCases[] = {
    // Leap years: every 4th, not every 100th, every 400th.
    {{1900, 2, 29, 0, 0, 0}, false},
    {{1900, 2, 28, 0, 0, 0}, true},
    {{2000, 2, 29, 0, 0, 0}, true},
    {{2004, 2, 29, 0, 0, 0}, true},
    {{2007, 2, 29, 0, 0, 0}, false},
    {{2008, 2, 29, 0, 0, 0}, true},
    {{2008, 2, 30, 0, 0, 0}, false},
    // Month ends.
    {{2007, 4, 30, 0, 0, 0}, true},
    {{2007, 4, 31, 0, 0, 0}, false},
    {{2007, 1, 31, 0, 0, 0}, true},
    {{2007, 6, 31, 0, 0, 0}, false},
    {{2007, 12, 31, 0, 0, 0}, true},
    {{2007, 12, 32, 0, 0, 0}, false},
    {{2007, 5, 0, 0, 0, 0}, false},
    // Months.
    {{2007, 0, 1, 0, 0, 0}, false},
    {{2007, 13, 1, 0, 0, 0}, false},
    {{2007, -1, 1, 0, 0, 0}, false},
    // Years.
    {{99, 12, 31, 23, 59, 59}, false},
    {{100, 1, 1, 0, 0, 0}, true},
    {{9999, 12, 31, 23, 59, 59}, true},
    {{10000, 1, 1, 0, 0, 0}, false},
    // Time of day.
    {{2007, 5, 17, 23, 59, 59}, true},
    {{2007, 5, 17, 24, 0, 0}, false},
    {{2007, 5, 17, 0, 60, 0}, false},
    {{2007, 5, 17, 0, 0, 60}, false},
    {{2007, 5, 17, -1, 0, 0}, false},
    {{2007, 5, 17, 0, -1, 0}, false},
    {{2007, 5, 17, 0, 0, -1}, false},
};

TEST(MakeDateTime, ComponentsTable_ValidityMatchesCalendar) {
  for (const ValidityCase& c : kValidityCases) {
    SCOPED_TRACE(Show(c.parts));
    const PbxDateTime t = MakeDateTime(c.parts);
    EXPECT_EQ(c.valid, IsValid(t));
    if (c.valid) {
      ExpectParts(c.parts, PartsOf(t));
    } else {
      ExpectParts(kAllMinusOne, PartsOf(t));
    }
  }
}

// --- Known values -----------------------------------------------------------------

struct KnownValue {
  DateParts parts;
  double value;
};

constexpr KnownValue kKnownValues[] = {
    {{1899, 12, 30, 0, 0, 0}, 0.0},
    {{1899, 12, 31, 0, 0, 0}, 1.0},
    {{1899, 12, 29, 0, 0, 0}, -1.0},
    {{1899, 12, 29, 6, 0, 0}, -1.25},
    {{1899, 12, 28, 18, 0, 0}, -2.75},
    {{1899, 12, 30, 12, 0, 0}, 0.5},
    {{1900, 1, 1, 0, 0, 0}, 2.0},
    {{1900, 3, 1, 0, 0, 0}, 61.0},
    {{2000, 1, 1, 0, 0, 0}, 36526.0},
    {{2007, 5, 17, 0, 0, 0}, 39219.0},
    {{2007, 5, 17, 14, 32, 0}, 39219.0 + (14 * 60 + 32) / 1440.0},
    {{100, 1, 1, 0, 0, 0}, -657434.0},
    {{9999, 12, 31, 0, 0, 0}, 2958465.0},
};

TEST(MakeDateTime, KnownDates_GiveOleValues) {
  for (const KnownValue& k : kKnownValues) {
    SCOPED_TRACE(Show(k.parts));
    const PbxDateTime t = MakeDateTime(k.parts);
    EXPECT_TRUE(IsValid(t));
    EXPECT_EQ(k.value, t.value);
  }
}

TEST(PartsOf, KnownOleValues_GiveDates) {
  for (const KnownValue& k : kKnownValues) {
    SCOPED_TRACE(Show(k.parts));
    ExpectParts(k.parts, PartsOf(PbxDateTime{k.value, PBX_DATETIME_VALID}));
  }
}

constexpr DateParts kRoundTrips[] = {
    {100, 1, 1, 0, 0, 0},       {100, 2, 28, 12, 0, 1},     {1600, 2, 29, 7, 8, 9},
    {1800, 6, 15, 13, 45, 30},  {1899, 12, 28, 23, 59, 59}, {1899, 12, 29, 0, 0, 1},
    {1899, 12, 29, 23, 59, 59}, {1899, 12, 30, 0, 0, 1},    {1899, 12, 30, 23, 59, 59},
    {2007, 5, 17, 14, 32, 17},  {2038, 1, 19, 3, 14, 8},    {9999, 12, 31, 23, 59, 59},
};

TEST(PartsOf, BuiltFromComponents_RoundTrips) {
  for (const DateParts& p : kRoundTrips) {
    SCOPED_TRACE(Show(p));
    const PbxDateTime t = MakeDateTime(p);
    ASSERT_TRUE(IsValid(t));
    ExpectParts(p, PartsOf(t));
  }
}

TEST(MakeDateTime, DateBeforeEpoch_HasNegativeWholeAndSubtractedTime) {
  const PbxDateTime t = MakeDateTime(1899, 12, 29, 18, 0, 0);
  EXPECT_EQ(-1.75, t.value);
  // Later in the day is further from zero, yet still the same day.
  EXPECT_LT(t.value, MakeDateTime(1899, 12, 29, 6, 0, 0).value);
  EXPECT_GT(t.value, MakeDateTime(1899, 12, 28, 0, 0, 0).value);
}

// --- Rounding to the second -------------------------------------------------------

struct RoundingCase {
  double value;
  DateParts parts;
};

constexpr double kSecond = 1.0 / 86400.0;

constexpr RoundingCase kRoundingCases[] = {
    // 23:59:59.9999 rolls over into the next day, month and year.
    {39219.0 + 0.999999999, {2007, 5, 18, 0, 0, 0}},
    {39447.0 + 0.999999999, {2008, 1, 1, 0, 0, 0}},  // 2007-12-31
    {39219.0 + 0.4 * kSecond, {2007, 5, 17, 0, 0, 0}},
    {39219.0 + 0.6 * kSecond, {2007, 5, 17, 0, 0, 1}},
    {39219.0 + 59.6 * kSecond, {2007, 5, 17, 0, 1, 0}},
    // Before 1899-12-30 the time is subtracted: -1.999999999 is 1899-12-29
    // 23:59:59.9999, which rounds into 1899-12-30.
    {-1.999999999, {1899, 12, 30, 0, 0, 0}},
    {-2.999999999, {1899, 12, 29, 0, 0, 0}},
    {-1.0 - 0.4 * kSecond, {1899, 12, 29, 0, 0, 0}},
    {-1.0 - 1.4 * kSecond, {1899, 12, 29, 0, 0, 1}},
};

TEST(PartsOf, FractionOfASecond_RoundsToNearestSecond) {
  for (const RoundingCase& c : kRoundingCases) {
    SCOPED_TRACE(c.value);
    ExpectParts(c.parts, PartsOf(PbxDateTime{c.value, PBX_DATETIME_VALID}));
  }
}

// --- Invalid and out-of-range values ---------------------------------------------

TEST(PartsOf, InvalidOrOutOfRange_GivesMinusOneEach) {
  const PbxDateTime cases[] = {
      kInvalidDateTime,
      {39219.5, PBX_DATETIME_INVALID},
      {MakeDateTime(9999, 12, 31, 23, 59, 59).value + 0.9 * kSecond, PBX_DATETIME_VALID},
      {MakeDateTime(100, 1, 1, 0, 0, 0).value - 1.0, PBX_DATETIME_VALID},
      {1e300, PBX_DATETIME_VALID},
      {-1e300, PBX_DATETIME_VALID},
      {std::numeric_limits<double>::quiet_NaN(), PBX_DATETIME_VALID},
      {std::numeric_limits<double>::infinity(), PBX_DATETIME_VALID},
  };
  for (const PbxDateTime& t : cases) {
    SCOPED_TRACE(t.value);
    ExpectParts(kAllMinusOne, PartsOf(t));
  }
}

TEST(PartsOf, ZeroDateTime_IsEpoch) {
  ExpectParts({1899, 12, 30, 0, 0, 0}, PartsOf(kZeroDateTime));
}

// --- Spans ------------------------------------------------------------------------

TEST(MakeSpan, Components_AddUpInDays) {
  struct Case {
    int days, hours, minutes, seconds;
    double value;
  };
  constexpr Case kCases[] = {
      {0, 1, 15, 0, 75.0 / 1440.0}, {0, 0, 90, 0, 1.5 / 24.0}, {1, 12, 0, 0, 1.5},
      {0, 0, 0, 86400, 1.0},        {0, 0, 0, 0, 0.0},         {0, 0, 0, -30, -30.0 / 86400.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.days) + "d " + std::to_string(c.hours) + "h " +
                 std::to_string(c.minutes) + "m " + std::to_string(c.seconds) + "s");
    const PbxDateTimeSpan s = MakeSpan(c.days, c.hours, c.minutes, c.seconds);
    EXPECT_EQ(PBX_DATETIME_VALID, s.status);
    EXPECT_DOUBLE_EQ(c.value, s.value);
  }
}

TEST(MakeSpan, SameTotalDifferentSplit_IsTheSameValue) {
  EXPECT_EQ(MakeSpan(0, 1, 15, 0).value, MakeSpan(0, 0, 75, 0).value);
  EXPECT_EQ(MakeSpan(0, 1, 30, 0).value, MakeSpan(0, 0, 90, 0).value);
  EXPECT_EQ(MakeSpan(1, 0, 0, 0).value, MakeSpan(0, 24, 0, 0).value);
  EXPECT_EQ(MakeSpan(0, 0, 1, 0).value, MakeSpan(0, 0, 0, 60).value);
}

// --- Whole seconds and minutes ----------------------------------------------------

// Start times before and after 1899-12-30 where the difference of two built values
// is not an exact number of seconds in doubles, so the margin has to make up for it.
// The margin is a fixed half second in days (under six microseconds once counted
// in seconds): it covers the rounding of doubles for dates between about the years
// 1000 and 3000, not near the ends of the range.
constexpr DateParts kStarts[] = {
    {1000, 1, 1, 0, 0, 0},     {1899, 12, 29, 10, 0, 0},  {1899, 12, 29, 23, 59, 57},
    {1899, 12, 30, 0, 0, 0},   {2007, 5, 17, 14, 32, 17}, {2007, 5, 17, 23, 59, 58},
    {2024, 2, 29, 12, 34, 56}, {2999, 12, 31, 23, 0, 0},
};

DateParts AddSeconds(const DateParts& p, int seconds) {
  // The start times are chosen so that a few seconds never cross a month end.
  int total = p.hour * 3600 + p.minute * 60 + p.second + seconds;
  int day = p.day + total / 86400;
  total %= 86400;
  return {p.year, p.month, day, total / 3600, total / 60 % 60, total % 60};
}

TEST(WholeSeconds, ValuesBuiltFromComponents_CountExactSeconds) {
  for (const DateParts& start : kStarts) {
    for (int k : {0, 1, 4, 5, 59, 60}) {
      SCOPED_TRACE(Show(start) + " +" + std::to_string(k));
      const DateParts end = AddSeconds(start, k);
      const PbxDateTime from = MakeDateTime(start);
      const PbxDateTime to = MakeDateTime(end);
      ASSERT_TRUE(IsValid(to));
      EXPECT_EQ(k, WholeSeconds(from, to));
    }
  }
}

TEST(WholeSeconds, FourVersusFive_BoundaryHeld) {
  const PbxDateTime from = MakeDateTime(2007, 5, 17, 10, 0, 0);
  EXPECT_EQ(4, WholeSeconds(from, MakeDateTime(2007, 5, 17, 10, 0, 4)));
  EXPECT_EQ(5, WholeSeconds(from, MakeDateTime(2007, 5, 17, 10, 0, 5)));
  // Just below five seconds is still four.
  const PbxDateTime almost{MakeDateTime(2007, 5, 17, 10, 0, 5).value - 0.001 * kSecond,
                           PBX_DATETIME_VALID};
  EXPECT_EQ(4, WholeSeconds(from, almost));
}

TEST(WholeSeconds, ToEarlierTime_NegativeWithMarginAdded) {
  const PbxDateTime earlier = MakeDateTime(2007, 5, 17, 10, 0, 0);
  const PbxDateTime later = MakeDateTime(2007, 5, 17, 10, 0, 5);
  EXPECT_EQ(-4, WholeSeconds(later, earlier));
  EXPECT_EQ(-4,
            WholeMinutes(MakeDateTime(2007, 5, 17, 10, 5, 0), MakeDateTime(2007, 5, 17, 10, 0, 0)));
}

TEST(WholeMinutes, AcrossMidnight_ThirtyVersusThirtyOne) {
  struct Case {
    DateParts from, to;
    int64_t minutes;
  };
  constexpr Case kCases[] = {
      {{2007, 5, 17, 23, 45, 0}, {2007, 5, 18, 0, 15, 0}, 30},
      {{2007, 5, 17, 23, 45, 0}, {2007, 5, 18, 0, 16, 0}, 31},
      {{2007, 5, 17, 23, 45, 0}, {2007, 5, 18, 0, 15, 59}, 30},
      {{2007, 12, 31, 23, 45, 0}, {2008, 1, 1, 0, 15, 0}, 30},
      {{2007, 12, 31, 23, 45, 0}, {2008, 1, 1, 0, 16, 0}, 31},
      // Across the epoch, from a negative value to a positive one.
      {{1899, 12, 29, 23, 45, 0}, {1899, 12, 30, 0, 15, 0}, 30},
      {{1899, 12, 29, 23, 45, 0}, {1899, 12, 30, 0, 16, 0}, 31},
      // Across midnight between two negative values.
      {{1899, 12, 28, 23, 45, 0}, {1899, 12, 29, 0, 16, 0}, 31},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Show(c.from) + " -> " + Show(c.to));
    EXPECT_EQ(c.minutes, WholeMinutes(MakeDateTime(c.from), MakeDateTime(c.to)));
  }
}

TEST(WholeSeconds, AcrossEpoch_CountsLinearTime) {
  // 1899-12-29 23:59:59 (-1.99998...) to 1899-12-30 00:00:01 (0.00001...) is two
  // seconds, not almost two days.
  EXPECT_EQ(
      2, WholeSeconds(MakeDateTime(1899, 12, 29, 23, 59, 59), MakeDateTime(1899, 12, 30, 0, 0, 1)));
  EXPECT_EQ(86400 + 3600,
            WholeSeconds(MakeDateTime(1899, 12, 28, 6, 0, 0), MakeDateTime(1899, 12, 29, 7, 0, 0)));
}

TEST(WholeSeconds, InvalidOperand_GivesZero) {
  const PbxDateTime valid = MakeDateTime(2007, 5, 17, 10, 0, 0);
  const PbxDateTime invalid{valid.value - 1.0, PBX_DATETIME_INVALID};
  EXPECT_EQ(0, WholeSeconds(invalid, valid));
  EXPECT_EQ(0, WholeSeconds(valid, invalid));
  EXPECT_EQ(0, WholeMinutes(invalid, valid));
  EXPECT_EQ(0, WholeMinutes(valid, kInvalidDateTime));
}

// --- Formatting -------------------------------------------------------------------

struct FormatCase {
  DateParts parts;
  const char* format;
  const char* text;
};

constexpr FormatCase kFormatCases[] = {
    {{2007, 5, 17, 14, 32, 7}, kFormatDayMinute, "17.05.2007 14:32"},
    {{2007, 5, 17, 14, 32, 7}, kFormatHourMinute, "14:32"},
    {{2007, 5, 17, 14, 32, 7}, kFormatTime, "14:32:07"},
    {{2007, 5, 17, 14, 32, 7}, kFormatDate, "20070517"},
    {{2007, 1, 2, 3, 4, 5}, kFormatDayMinute, "02.01.2007 03:04"},
    {{100, 1, 1, 0, 0, 0}, kFormatDate, "01000101"},
    {{100, 1, 1, 0, 0, 0}, kFormatDayMinute, "01.01.0100 00:00"},
    {{9999, 12, 31, 23, 59, 59}, kFormatTime, "23:59:59"},
    {{1899, 12, 29, 6, 0, 0}, kFormatDayMinute, "29.12.1899 06:00"},
    {{2007, 5, 17, 14, 32, 7}, "100%% at %H", "100% at 14"},
    {{2007, 5, 17, 14, 32, 7}, "%x %", "%x %"},
    {{2007, 5, 17, 14, 32, 7}, "", ""},
};

TEST(FormatDateTime, Formats_GiveTexts) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(std::string(c.format) + " " + Show(c.parts));
    std::array<char, 32> out{};
    const std::size_t n = FormatDateTime(MakeDateTime(c.parts), c.format, out);
    EXPECT_STREQ(c.text, out.data());
    EXPECT_EQ(std::strlen(c.text), n);
  }
}

TEST(FormatDateTime, DayMinuteFormat_IsSixteenCharacters) {
  std::array<char, 32> out{};
  EXPECT_EQ(16u, FormatDateTime(MakeDateTime(2007, 5, 17, 14, 32, 0), kFormatDayMinute, out));
}

TEST(FormatDateTime, InvalidDateTime_GivesEmptyText) {
  for (const char* format : {kFormatDayMinute, kFormatHourMinute, kFormatTime, kFormatDate}) {
    SCOPED_TRACE(format);
    std::array<char, 32> out;
    out.fill('#');
    EXPECT_EQ(0u, FormatDateTime(kInvalidDateTime, format, out));
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ('#', out[1]);
  }
}

TEST(FormatDateTime, SmallBuffer_TruncatesWithinSize) {
  const PbxDateTime t = MakeDateTime(2007, 5, 17, 14, 32, 0);
  const std::string full = "17.05.2007 14:32";
  for (std::size_t size = 0; size <= full.size() + 2; ++size) {
    SCOPED_TRACE(size);
    std::array<char, 24> buffer;
    buffer.fill('#');
    const std::size_t n = FormatDateTime(t, kFormatDayMinute, std::span<char>(buffer.data(), size));
    if (size == 0) {
      EXPECT_EQ(0u, n);
      EXPECT_EQ('#', buffer[0]);
    } else {
      const std::size_t expected = std::min(size - 1, full.size());
      EXPECT_EQ(expected, n);
      EXPECT_EQ(full.substr(0, expected), std::string(buffer.data()));
    }
    for (std::size_t i = size; i < buffer.size(); ++i)
      EXPECT_EQ('#', buffer[i]) << i;
  }
}

TEST(FormatDateTime, NullFormat_GivesEmptyText) {
  std::array<char, 8> out;
  out.fill('#');
  EXPECT_EQ(0u, FormatDateTime(MakeDateTime(2007, 5, 17, 0, 0, 0), nullptr, out));
  EXPECT_EQ('\0', out[0]);
}

}  // namespace
}  // namespace pbx
