#include "service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

using std::chrono::milliseconds;

// The service manager's end: a datagram socket bound where NOTIFY_SOCKET points.
class FakeManager {
 public:
  explicit FakeManager(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, address.data(), address.size());
    if (address[0] == '@') at.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) == 0;
  }
  ~FakeManager() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Every datagram that arrived since the last call.
  std::vector<std::string> Received() {
    std::vector<std::string> got;
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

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
