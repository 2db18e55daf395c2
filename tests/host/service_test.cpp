// SPDX-License-Identifier: Apache-2.0
#include "host/service/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_manager.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

using std::chrono::milliseconds;
using test::FakeManager;

struct Tick {
  std::int64_t nowMs;
  std::int64_t runs;
  const char* status;
  std::int64_t aliveUntilMs;  // the link thread's last sign of life
  std::vector<std::string> sent;
};

TEST(Service, Report_ReadyStatusAndWatchdog_StopWhileTheLinkThreadHangs) {
  test::TempDir dir;
  const std::string socket = dir.File("notify");
  FakeManager manager(socket);
  ASSERT_TRUE(manager.bound());
  ServiceNotifier notifier(socket.c_str());
  ServiceReport report(notifier, milliseconds(10000));  // WatchdogSec=10: pings every 5 s
  const Tick kTicks[] = {
      {0, 0, "link starting", 0, {"STATUS=link starting", "WATCHDOG=1"}},
      {500, 1, "link up", 500, {"STATUS=link up", "READY=1"}},
      {1000, 1, "link up", 1000, {}},
      {5000, 2, "link up", 4900, {"WATCHDOG=1"}},
      // The driver thread hangs after 5 s: pings for half an interval more, then none.
      {9500, 2, "link up", 5000, {}},
      {10000, 2, "link up", 5000, {"WATCHDOG=1"}},
      {10500, 2, "link up", 5000, {}},
      {15000, 2, "link up", 5000, {}},
      {20000, 2, "link NOT ANSWERING", 5000, {"STATUS=link NOT ANSWERING"}},
      // It lives again (or a pause between runs is under way): pings again.
      {20500, 3, "link up", 26000, {"STATUS=link up", "WATCHDOG=1"}},
  };
  for (const Tick& t : kTicks) {
    report.Tick(t.nowMs, t.runs, t.status, t.aliveUntilMs);
    EXPECT_EQ(manager.Received(), t.sent) << "at " << t.nowMs << " ms";
  }
  report.Stopping();
  EXPECT_EQ(manager.Received(), std::vector<std::string>{"STOPPING=1"});
}

TEST(Service, Report_WithoutAWatchdog_NeverPings) {
  test::TempDir dir;
  const std::string socket = dir.File("notify");
  FakeManager manager(socket);
  ServiceNotifier notifier(socket.c_str());
  ServiceReport report(notifier, std::nullopt);
  report.Tick(0, 1, "link up", 0);
  report.Tick(60000, 1, "link up", 60000);
  EXPECT_EQ(manager.Received(), (std::vector<std::string>{"STATUS=link up", "READY=1"}));
}

TEST(Service, Notifier_AbstractSocket_AndNoManagerAtAll) {
  const std::string name = "@pbxhost-test-" + std::to_string(getpid());
  FakeManager manager(name);
  ASSERT_TRUE(manager.bound());
  ServiceNotifier abstract(name.c_str());
  EXPECT_TRUE(abstract.Send("READY=1"));
  EXPECT_EQ(manager.Received(), std::vector<std::string>{"READY=1"});

  for (const char* none : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    ServiceNotifier notifier(none);
    EXPECT_FALSE(notifier.active());
    EXPECT_FALSE(notifier.Send("READY=1"));
    ServiceReport report(notifier, milliseconds(1000));
    report.Tick(0, 1, "link up", 0);  // nothing to send to, nothing fails
  }
  ServiceNotifier gone("/nonexistent/notify");
  EXPECT_FALSE(gone.Send("READY=1"));
}

TEST(Service, Notifier_AManagerThatDoesNotRead_NeverBlocksTheSender) {
  test::TempDir dir;
  const std::string socket = dir.File("notify");
  FakeManager manager(socket);
  ServiceNotifier notifier(socket.c_str());
  int sent = 0;
  for (int i = 0; i < 100000 && notifier.Send("WATCHDOG=1"); ++i)
    ++sent;
  EXPECT_LT(sent, 100000);  // the queue filled, and the send failed at once
  EXPECT_EQ(manager.Received().size(), static_cast<std::size_t>(sent));
}

TEST(Service, WatchdogInterval_OnlyAValidIntervalMeantForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<milliseconds> interval;
  };
  const Case kCases[] = {
      {"30000000", nullptr, milliseconds(30000)},
      {"30000000", "4242", milliseconds(30000)},
      {"30000000", "", milliseconds(30000)},
      {"30000000", "4243", std::nullopt},
      {"500", nullptr, milliseconds(1)},
      {"0", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"30s", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(WatchdogInterval(c.usec, c.pid, 4242), c.interval)
        << (c.usec ? c.usec : "unset") << " / " << (c.pid ? c.pid : "unset");
  }
}

}  // namespace
}  // namespace pbx::host
