// SPDX-License-Identifier: Apache-2.0
// Smoke test, in real time: the operator's event program run by AlertRunner, a
// script that writes down its environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host/service/alerts.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AlertsSmoke : public testing::Test {
 protected:
  AlertsSmoke() {
    // Writes its PBX_ variables to <dir>/<event>.env; "slow" events take a while.
    std::ofstream(script) << "#!/bin/sh\n"
                             "env | grep '^PBX_' | sort > \"" +
                                 dir.path() +
                                 "/$PBX_EVENT.env\"\n"
                                 "[ \"$PBX_EXTENSION\" = slow ] && sleep 30\n"
                                 "exit 0\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    console.quiet = false;
  }
  ~AlertsSmoke() override {
    std::fclose(screen);
    std::free(text);
  }
  // Polls until nothing runs, at most a few seconds.
  void Settle(AlertRunner& runner) {
    for (const std::int64_t end = NowMs() + 5000; runner.running() && NowMs() < end;) {
      runner.Poll(NowMs());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  test::TempDir dir;
  std::string script = dir.File("on-event.sh");
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* screen = open_memstream(&text, &size);
  Console console{screen};
};

TEST_F(AlertsSmoke, EachEvent_TheProgramGetsItInItsEnvironmentAsData) {
  AlertRunner runner(script, std::chrono::seconds(5), console);
  ASSERT_TRUE(runner.Raise({"alarm", "205", "2024-03-10T06:30:00",
                            "alarm A1 at extension 205; $(touch " + dir.File("pwned") + ")"},
                           NowMs()));
  ASSERT_TRUE(runner.Raise({"link-down", "", "2024-03-10T06:31:00", "the link is down"}, NowMs()));
  Settle(runner);
  EXPECT_EQ(Read(dir.File("alarm.env")),
            "PBX_EVENT=alarm\nPBX_EXTENSION=205\nPBX_TEXT=alarm A1 at extension 205; $(touch " +
                dir.File("pwned") + ")\nPBX_TIME=2024-03-10T06:30:00\n");
  EXPECT_EQ(Read(dir.File("link-down.env")),
            "PBX_EVENT=link-down\nPBX_EXTENSION=\nPBX_TEXT=the link is down\n"
            "PBX_TIME=2024-03-10T06:31:00\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("pwned")));
}

TEST_F(AlertsSmoke, OnePerKind_AndOnePastItsTimeoutIsStopped) {
  setenv("PBX_HOST_PASSWORD", "secret", 1);
  AlertRunner runner(script, std::chrono::seconds(1), console);
  const std::int64_t start = NowMs();
  ASSERT_TRUE(runner.Raise({"alarm", "slow", "t", "first"}, start));
  EXPECT_FALSE(runner.Raise({"alarm", "205", "t", "second, while the first runs"}, start));
  EXPECT_TRUE(runner.Raise({"link-up", "", "t", "another kind"}, start));
  for (const std::int64_t end = start + 5000; runner.running() && NowMs() < end;) {
    runner.Poll(NowMs());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(runner.running());
  EXPECT_LT(NowMs() - start, 4000);  // stopped after its second, not its 30 s
  EXPECT_NE(Read(dir.File("alarm.env")).find("PBX_TEXT=first"), std::string::npos);
  EXPECT_EQ(Read(dir.File("alarm.env")).find("PBX_HOST_PASSWORD"), std::string::npos);
  std::fflush(screen);
  const std::string said(text, size);
  EXPECT_NE(said.find("event alarm not passed on: the command for the last alarm still runs"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("the event command for alarm ran past its 1 s; stopped"), std::string::npos)
      << said;
  unsetenv("PBX_HOST_PASSWORD");
}

}  // namespace
}  // namespace pbx::host
