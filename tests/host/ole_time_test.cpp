// SPDX-License-Identifier: Apache-2.0
#include "host/link/ole_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pbx::host {
namespace {

// Pins the conversion between OLE dates (days since 1899-12-30, time of day as the fraction) and
// ISO text or civil time. One table of pairs serves both directions: IsoText turns the number into
// text, and ParseDateTime followed by ToOle must lead back to the same text. The remaining tests
// cover values with no meaning, spans in seconds and the range of years.
struct OleCase {
  double value;
  const char* iso;
};

// 2024-03-10 is day 45361 of OLE dates.
constexpr OleCase kOleCases[] = {
    {0.0, "1899-12-30T00:00:00"},
    {1.5, "1899-12-31T12:00:00"},
    {-1.25, "1899-12-29T06:00:00"},  // negative days, time fraction counted forward
    {-1.0, "1899-12-29T00:00:00"},
    {45361.0, "2024-03-10T00:00:00"},
    {45361.75, "2024-03-10T18:00:00"},
    {45361.0 + (11 * 3600 + 58 * 60) / 86400.0, "2024-03-10T11:58:00"},
    {45361.0 + (11 * 3600 + 58 * 60 + 0.4) / 86400.0, "2024-03-10T11:58:00"},  // rounded
    {45351.0, "2024-02-29T00:00:00"},
    {2958465.0, "9999-12-31T00:00:00"},
};

TEST(OleTime, IsoText_ValidValues_GiveLocalIsoText) {
  for (const OleCase& c : kOleCases) {
    const PbxDateTime value{c.value, PBX_DATETIME_VALID};
    EXPECT_EQ(IsoText(&value), std::optional<std::string>(c.iso)) << c.value;
  }
}

// The text is compared, not the double: the case with 0.4 s extra comes back as a plain 11:58:00,
// so its number differs from the table's.
TEST(OleTime, ToOle_CivilTimes_RoundTripThroughIsoText) {
  for (const OleCase& c : kOleCases) {
    const std::optional<CivilTime> t = ParseDateTime(c.iso);
    ASSERT_TRUE(t) << c.iso;
    const PbxDateTime value = ToOle(*t);
    EXPECT_EQ(value.status, PBX_DATETIME_VALID);
    EXPECT_EQ(IsoText(&value), std::optional<std::string>(c.iso));
  }
}

TEST(OleTime, IsoText_InvalidOrMissingValues_GiveNull) {
  const PbxDateTime invalid{45361.0, PBX_DATETIME_INVALID};
  const PbxDateTime notANumber{std::numeric_limits<double>::quiet_NaN(), PBX_DATETIME_VALID};
  // The last day that counts is 2958465, which is 9999-12-31; 3000000 lies beyond it although its
  // status says valid.
  const PbxDateTime tooLate{3000000.0, PBX_DATETIME_VALID};
  EXPECT_EQ(IsoText(&invalid), std::nullopt);
  EXPECT_EQ(IsoText(&notANumber), std::nullopt);
  EXPECT_EQ(IsoText(&tooLate), std::nullopt);
  EXPECT_EQ(IsoText(nullptr), std::nullopt);
}

TEST(OleTime, ToOle_ImpossibleDate_IsInvalid) {
  // 2023 is no leap year, and hour 24 is not taken as the next day's midnight.
  EXPECT_EQ(ToOle(CivilTime{2023, 2, 29, 0, 0, 0}).status, PBX_DATETIME_INVALID);
  EXPECT_EQ(ToOle(CivilTime{2024, 3, 10, 24, 0, 0}).status, PBX_DATETIME_INVALID);
}

TEST(OleTime, SpanSeconds_Spans_GiveWholeSeconds) {
  const PbxDateTimeSpan twoMinutes{125.0 / 86400.0, PBX_DATETIME_VALID};
  // 1.25 hours are 1.25 * 3600 = 4500 seconds.
  const PbxDateTimeSpan hourAndQuarter{1.25 / 24.0, PBX_DATETIME_VALID};
  const PbxDateTimeSpan invalid{0.5, PBX_DATETIME_INVALID};
  EXPECT_EQ(SpanSeconds(&twoMinutes), 125);
  EXPECT_EQ(SpanSeconds(&hourAndQuarter), 4500);
  EXPECT_EQ(SpanSeconds(&invalid), std::nullopt);
  EXPECT_EQ(SpanSeconds(nullptr), std::nullopt);
}

// The calendar's own readers are the tools' common ones
// (tests/common/civil_time_test.cpp); the host takes only the years an OLE date
// holds.
TEST(OleTime, Parsers_YearsOutsideOleDates_AreRefused) {
  EXPECT_FALSE(ParseDate("0099-12-31"));
  EXPECT_TRUE(ParseDate("0100-01-01"));
  EXPECT_FALSE(ParseDateTime("0099-12-31T23:59"));
  EXPECT_TRUE(ParseDateTime("9999-12-31T23:59:59"));
}

}  // namespace
}  // namespace pbx::host
