// SPDX-License-Identifier: Apache-2.0
// The operator's checks that pbxhost and pbxhub share: what each takes and
// refuses at its edges, the wake-up's day and bounds of a report, and the
// validators on a command line.
#include "common/operator_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "common/check_options.h"

namespace pbx::common {
namespace {

using Check = std::string (*)(const std::string&);

TEST(OperatorChecks, EachCheck_TakesItsEdges_AndRefusesJustPastThem) {
  struct Case {
    const char* name;
    Check check;
    const char* text;
    bool good;
  };
  const Case kCases[] = {
      {"extension", ExtensionProblem, "1", true},
      {"extension", ExtensionProblem, "123456", true},
      {"extension", ExtensionProblem, "1234567", false},
      {"extension", ExtensionProblem, "", false},
      {"extension", ExtensionProblem, "12a", false},
      {"extension", ExtensionProblem, "-12", false},
      {"extension", ExtensionProblem, "1:;<=>", true},  // the exchange's A to E
      {"extension", ExtensionProblem, "12?", false},    // the byte after >
      {"clock", ClockProblem, "00:00", true},
      {"clock", ClockProblem, "23:59", true},
      {"clock", ClockProblem, "24:00", false},
      {"clock", ClockProblem, "12:60", false},
      {"clock", ClockProblem, "7:30", false},
      {"clock", ClockProblem, "07:30:00", false},
      {"date", DateProblem, "2024-02-29", true},
      {"date", DateProblem, "2023-02-29", false},
      {"date", DateProblem, "0100-01-01", true},  // the first year a record's date holds
      {"date", DateProblem, "0099-12-31", false},
      {"date", DateProblem, "9999-12-31", true},
      {"date", DateProblem, "2024-3-10", false},
      {"since", SinceProblem, "2024-03-10", true},
      {"since", SinceProblem, "2024-03-10T14:05", true},
      {"since", SinceProblem, "2024-03-10 14:05:59", true},
      {"since", SinceProblem, "2024-03-10T24:00", false},
      {"since", SinceProblem, "0099-12-31T23:59", false},
      {"since", SinceProblem, "2024-03-10T", false},
      {"class", ClassProblem, "0", true},
      {"class", ClassProblem, "9", true},
      {"class", ClassProblem, "10", false},
      {"class", ClassProblem, "", false},
      {"class", ClassProblem, "a", false},
  };
  for (const Case& c : kCases) {
    const std::string problem = c.check(c.text);
    EXPECT_EQ(problem.empty(), c.good) << c.name << " '" << c.text << "': " << problem;
    if (!c.good) {
      EXPECT_NE(problem.find(std::string("'") + c.text + "'"), std::string::npos) << problem;
    }
  }
}

TEST(OperatorChecks, Problems_SayWhatIsWanted) {
  EXPECT_EQ(ExtensionProblem("1234567"),
            "extension must be 1 to 6 of the digits 0-9 and : ; < = > (the exchange's A-E), not "
            "'1234567'");
  EXPECT_EQ(ClassProblem("x"), "class of service must be one digit 0 to 9, not 'x'");
}

TEST(OperatorChecks, WakeupInThePast_TheSameMinuteHasPassed_TheNextIsAhead) {
  const CivilTime now{2024, 3, 10, 14, 5, 30};
  struct Case {
    const char* day;
    const char* clock;
    bool passed;
  };
  constexpr Case kCases[] = {
      {"2024-03-10", "14:05", true}, {"2024-03-10", "14:06", false}, {"2024-03-10", "13:59", true},
      {"2024-03-09", "23:59", true}, {"2024-03-11", "00:00", false}, {"2025-01-01", "00:00", false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(WakeupInThePast(now, c.day, c.clock).has_value(), c.passed)
        << c.day << " " << c.clock;
  EXPECT_EQ(WakeupInThePast(now, "2024-03-10", "14:05"),
            Problem("the wake-up time 2024-03-10 14:05 has passed (it is 2024-03-10 14:05)"));
}

TEST(OperatorChecks, NextDate_TodayWhileAhead_ElseTomorrowAcrossTheYear) {
  const CivilTime lateOnNewYearsEve{2024, 12, 31, 23, 58, 0};
  EXPECT_EQ(NextDate(lateOnNewYearsEve, {1970, 1, 1, 23, 59, 0}), "2024-12-31");
  EXPECT_EQ(NextDate(lateOnNewYearsEve, {1970, 1, 1, 23, 58, 0}), "2025-01-01");
  EXPECT_EQ(NextDate(lateOnNewYearsEve, {1970, 1, 1, 6, 30, 0}), "2025-01-01");
}

TEST(OperatorChecks, Bounds_ADateAloneIsTheWholeDay_NoTextNoBound) {
  EXPECT_EQ(SinceBound("2024-03-10"), std::optional<std::string>("2024-03-10T00:00:00"));
  EXPECT_EQ(UntilBound("2024-03-10"), std::optional<std::string>("2024-03-10T23:59:59"));
  EXPECT_EQ(SinceBound("2024-03-10 14:05"), std::optional<std::string>("2024-03-10T14:05:00"));
  EXPECT_EQ(UntilBound("2024-03-10T14:05:07"), std::optional<std::string>("2024-03-10T14:05:07"));
  EXPECT_EQ(SinceBound(""), std::nullopt);
  EXPECT_EQ(UntilBound(""), std::nullopt);
}

TEST(CheckOptions, ACallFilter_RefusesAnImpossibleDay_InTheCheckWords) {
  CLI::App app;
  std::string since;
  std::string until;
  std::string extension;
  AddCallFilterOptions(&app, since, until, extension);
  const char* const good[] = {"calls",       "--since", "2024-03-10", "--until", "2024-03-11T08:00",
                              "--extension", "537"};
  EXPECT_NO_THROW(app.parse(7, good));
  EXPECT_EQ(until, "2024-03-11T08:00");
  const char* const bad[] = {"calls", "--until", "2024-02-30"};
  try {
    app.parse(3, bad);
    ADD_FAILURE() << "2024-02-30 was taken";
  } catch (const CLI::ValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("not '2024-02-30'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace pbx::common
