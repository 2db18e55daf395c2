#include "cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "pbxdriver/pbxdriver_version.h"
#include "store.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

// pbxhost with a database in a fresh directory and the clock at kNow.
class CliTest : public testing::Test {
 protected:
  int Pbxhost(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"pbxhost", "--db", db};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& a : all)
      argv.push_back(a.c_str());
    out.str("");
    err.str("");
    CliEnvironment env{out, err, [] { return kNow; }};
    return Main(static_cast<int>(argv.size()), argv.data(), env);
  }

  test::TempDir dir;
  std::string db = dir.File("host.db");
  std::ostringstream out;
  std::ostringstream err;
};

struct BadArguments {
  std::vector<std::string> args;
  const char* message;
};

const BadArguments kBadArguments[] = {
    {{}, "a subcommand is required: run, wakeup"},
    {{"reboot"}, "not expected: reboot"},
    {{"wakeup", "10a", "06:30"}, "extension must be 1 to 6 decimal digits, not '10a'"},
    {{"close", "1234567"}, "extension must be 1 to 6 decimal digits"},
    {{"clear-meter", ""}, "extension must be 1 to 6 decimal digits"},
    {{"wakeup", "101"}, "HH:MM is required"},
    {{"wakeup", "101", "24:00"}, "time must be HH:MM from 00:00 to 23:59, not '24:00'"},
    {{"wakeup", "101", "0630"}, "time must be HH:MM"},
    {{"wakeup", "101", "06:30", "--date", "2023-02-29"}, "date must be a real date YYYY-MM-DD"},
    {{"cancel-wakeup", "101", "--date", "tomorrow"}, "date must be a real date"},
    {{"class", "101"}, "N is required"},
    {{"class", "101", "12"}, "class of service must be one digit 0 to 9, not '12'"},
    {{"class", "101", "x"}, "class of service must be one digit"},
    {{"close", "101", "102"}, "102"},
    {{"calls", "--format", "xml"}, "must be one of table|csv|json, not 'xml'"},
    {{"calls", "--since", "yesterday"}, "--since must be YYYY-MM-DD"},
    {{"events", "--log", "-1"}, "--log"},
    {{"run"}, "--device is required"},
    {{"run", "--device", "/dev/null", "--baud", "0"}, "--baud"},
    {{"run", "--device", "/dev/null", "--parity", "sometimes"}, "must be one of none|odd|even"},
    {{"run", "--device", "/dev/null", "--read-timeout", "1"}, "--read-timeout"},
    {{"run", "--device", "/dev/null", "--max-retries", "0"}, "--max-retries"},
    {{"run", "--device", "/dev/null", "--flow", "rtscts", "--line-control", "rts"},
     "--flow rtscts uses RTS, so --line-control must be dtr"},
    {{"run", "--device", "/dev/null", "--password-env", "PBXHOST_TEST_NOT_SET"},
     "PBXHOST_TEST_NOT_SET (named by --password-env) is not set"},
    {{"demo", "--seconds", "1"}, "--seconds"},
};

TEST_F(CliTest, Main_BadArguments_ExplainAndExitNonzeroWithoutTouchingTheDatabase) {
  unsetenv("PBXHOST_TEST_NOT_SET");
  for (const BadArguments& bad : kBadArguments) {
    std::string shown;
    for (const std::string& a : bad.args)
      shown += a + " ";
    EXPECT_NE(Pbxhost(bad.args), 0) << shown;
    EXPECT_NE(err.str().find(bad.message), std::string::npos) << shown << "\n" << err.str();
    EXPECT_FALSE(std::filesystem::exists(db)) << shown;
  }
}

TEST_F(CliTest, Run_PasswordTooLong_IsRefusedBeforeTheLinkStarts) {
  setenv("PBXHOST_TEST_PASSWORD", "ELEVENCHARS", 1);
  EXPECT_EQ(Pbxhost({"run", "--device", "/dev/null", "--password-env", "PBXHOST_TEST_PASSWORD"}),
            2);
  EXPECT_NE(err.str().find("holds 11 characters; the exchange takes at most 10"), std::string::npos)
      << err.str();
  EXPECT_FALSE(std::filesystem::exists(db));
  unsetenv("PBXHOST_TEST_PASSWORD");
}

TEST_F(CliTest, Reports_NoDatabaseYet_SayWhereTheyLookedAndExitNonzero) {
  for (const char* report : {"calls", "events"}) {
    EXPECT_EQ(Pbxhost({report}), 1);
    EXPECT_NE(err.str().find("no database at " + db), std::string::npos) << err.str();
  }
  EXPECT_FALSE(std::filesystem::exists(db));
}

struct GoodCommand {
  std::vector<std::string> args;
  NewRequest queued;
};

// The clock shows 2024-03-10 12:00.
const GoodCommand kGoodCommands[] = {
    {{"wakeup", "101", "06:30", "--date", "2030-05-17"}, {"64", "101", {}, "2030-05-17", "06:30"}},
    {{"wakeup", "101", "06:30"}, {"64", "101", {}, "2024-03-11", "06:30"}},  // passed: tomorrow
    {{"wakeup", "101", "12:00"}, {"64", "101", {}, "2024-03-11", "12:00"}},  // now: tomorrow
    {{"wakeup", "999999", "18:45"}, {"64", "999999", {}, "2024-03-10", "18:45"}},  // still today
    {{"cancel-wakeup", "101"}, {"65", "101", {}, "2024-03-10", {}}},
    {{"cancel-wakeup", "101", "--date", "2024-03-12"}, {"65", "101", {}, "2024-03-12", {}}},
    {{"class", "102", "3"}, {"63", "102", "3", {}, {}}},
    {{"close", "215"}, {"74", "215", {}, {}, {}}},
    {{"clear-meter", "1"}, {"75", "1", {}, {}, {}}},
};

TEST_F(CliTest, Commands_GoodArguments_QueueOnePendingRowEach) {
  for (const GoodCommand& good : kGoodCommands) {
    ASSERT_EQ(Pbxhost(good.args), 0) << good.args[0] << err.str();
    EXPECT_NE(out.str().find("queued request"), std::string::npos);
  }
  Store store(db);
  const std::vector<RequestRow> rows = store.Requests();
  ASSERT_EQ(rows.size(), std::size(kGoodCommands));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const NewRequest& want = kGoodCommands[i].queued;
    EXPECT_EQ(rows[i].request.code, want.code) << i;
    EXPECT_EQ(rows[i].request.extension, want.extension) << i;
    EXPECT_EQ(rows[i].request.classValue, want.classValue) << i;
    EXPECT_EQ(rows[i].request.wakeupDate, want.wakeupDate) << i;
    EXPECT_EQ(rows[i].request.wakeupTime, want.wakeupTime) << i;
    EXPECT_EQ(rows[i].state, kStatePending) << i;
    EXPECT_EQ(rows[i].queuedAt, "2024-03-10T12:00:00") << i;
  }
}

TEST_F(CliTest, Help_ForEachSubcommand_ExitsZero) {
  for (const char* sub : {"run", "wakeup", "cancel-wakeup", "class", "close", "clear-meter",
                          "calls", "events", "demo"}) {
    EXPECT_EQ(Pbxhost({sub, "--help"}), 0) << sub;
    EXPECT_NE(out.str().find("Usage"), std::string::npos) << sub;
  }
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST_F(CliTest, Version_PrintsTheLibraryVersionAndExitsZero) {
  EXPECT_EQ(Pbxhost({"--version"}), 0);
  EXPECT_EQ(out.str(), "pbxhost " PBXDRIVER_VERSION_STRING "\n");
  EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace pbx::host
