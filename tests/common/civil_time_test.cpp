// SPDX-License-Identifier: Apache-2.0
// The tools' calendar: days in a month, days since 1970 and back over whole eras,
// the strict readers and the ISO texts.
#include "common/civil_time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace pbx::common {
namespace {

TEST(CivilTime, DaysInMonth_LeapRules_Honoured) {
  struct Case {
    int year;
    int month;
    int days;
  };
  constexpr Case kCases[] = {{2007, 2, 28}, {2008, 2, 29},  {1900, 2, 28}, {2000, 2, 29},
                             {2007, 4, 30}, {2007, 12, 31}, {2007, 0, 0},  {2007, 13, 0}};
  for (const Case& c : kCases)
    EXPECT_EQ(DaysInMonth(c.year, c.month), c.days) << c.year;
}

TEST(CivilTime, DaysFromCivil_KnownDays_AndBackOverTwoErasAroundTheEpoch) {
  struct Case {
    CivilTime date;
    std::int64_t days;
  };
  constexpr Case kCases[] = {
      {{1970, 1, 1}, 0},        {{1969, 12, 31}, -1},      {{2000, 3, 1}, 11017},
      {{1899, 12, 30}, -25569}, {{0, 3, 1}, -719468},      {{-1, 12, 31}, -719529},
      {{2024, 2, 29}, 19782},   {{9999, 12, 31}, 2932896},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(DaysFromCivil(c.date), c.days) << IsoDate(c.date);
    EXPECT_EQ(CivilFromDays(c.days), c.date) << c.days;
  }
  // Every day from 1600-01-01 to 2399-12-31: one day after the other, each real.
  CivilTime previous = CivilFromDays(DaysFromCivil(1599, 12, 31));
  for (std::int64_t day = DaysFromCivil(1600, 1, 1); day <= DaysFromCivil(2399, 12, 31); ++day) {
    const CivilTime t = CivilFromDays(day);
    ASSERT_EQ(DaysFromCivil(t), day);
    ASSERT_TRUE(IsRealDate(t.year, t.month, t.day)) << IsoDate(t);
    ASSERT_TRUE(t.day == previous.day + 1 ||
                (t.day == 1 && previous.day == DaysInMonth(previous.year, previous.month)))
        << IsoDate(t);
    previous = t;
  }
}

TEST(CivilTime, FloorDiv_RoundsTowardsMinusInfinity) {
  EXPECT_EQ(FloorDiv(7, 2), 3);
  EXPECT_EQ(FloorDiv(-7, 2), -4);
  EXPECT_EQ(FloorDiv(-8, 2), -4);
  EXPECT_EQ(FloorDiv(-1, 86400), -1);
  EXPECT_EQ(FloorDiv(0, 86400), 0);
}

TEST(CivilTime, IsoTexts_ZeroPadded_WithTheSeparatorAsked) {
  const CivilTime t{2024, 3, 5, 6, 7, 8};
  EXPECT_EQ(IsoDateTime(t), "2024-03-05T06:07:08");
  EXPECT_EQ(IsoDateTime(t, ' '), "2024-03-05 06:07:08");
  EXPECT_EQ(IsoDate(t), "2024-03-05");
  EXPECT_EQ(ClockText(t), "06:07");
  EXPECT_EQ(ClockSecondsText(t), "06:07:08");
  EXPECT_EQ(IsoDate(CivilTime{99, 1, 1}), "0099-01-01");
  EXPECT_EQ(ParseDateTime("2024-03-05T06:07:08"), t);
}

struct ParseCase {
  const char* text;
  bool valid;
};

constexpr ParseCase kDates[] = {
    {"2024-02-29", true},  {"2023-02-29", false},  {"2024-04-31", false},
    {"2024-13-01", false}, {"2024-00-10", false},  {"2024-2-01", false},
    {"20240201", false},   {"2024-02-01x", false}, {"", false},
};

constexpr ParseCase kClocks[] = {
    {"00:00", true},  {"23:59", true}, {"06:30", true},  {"24:00", false},
    {"06:60", false}, {"6:30", false}, {"06-30", false}, {"06:30:00", false},
};

constexpr ParseCase kDateTimes[] = {
    {"2024-03-10", true},           {"2024-03-10T11:58", true},  {"2024-03-10 11:58:07", true},
    {"2024-03-10T11:58:60", false}, {"2024-03-10T25:00", false}, {"2024-03-10X11:58", false},
    {"2024-03-10T11", false},
};

TEST(CivilTime, Parsers_Texts_AcceptOnlyRealDatesAndTimes) {
  for (const ParseCase& c : kDates)
    EXPECT_EQ(ParseDate(c.text).has_value(), c.valid) << c.text;
  for (const ParseCase& c : kClocks)
    EXPECT_EQ(ParseClock(c.text).has_value(), c.valid) << c.text;
  for (const ParseCase& c : kDateTimes)
    EXPECT_EQ(ParseDateTime(c.text).has_value(), c.valid) << c.text;
}

TEST(CivilTime, AddDays_AcrossMonthAndYearEnds_LandsOnTheRightDay) {
  EXPECT_EQ(IsoDate(AddDays(CivilTime{2024, 2, 28, 6, 30, 0}, 1)), "2024-02-29");
  EXPECT_EQ(IsoDate(AddDays(CivilTime{2024, 12, 31, 0, 0, 0}, 1)), "2025-01-01");
  EXPECT_EQ(IsoDateTime(AddDays(CivilTime{2024, 3, 1, 6, 30, 0}, -1)), "2024-02-29T06:30:00");
}

}  // namespace
}  // namespace pbx::common
