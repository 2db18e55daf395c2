// SPDX-License-Identifier: Apache-2.0
// The host as a front office runs it, in real time: the driver library loaded with
// dlopen, a real pseudo-terminal pair as the serial cable, the simulated exchange
// on the other end. A command is queued through the command line while the link
// runs, and what the exchange reports lands in SQLite with the exact values.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/cli/cli.h"
#include "host/link/link_session.h"
#include "host/link/settings.h"
#include "sim/lib/records.h"
#include "sim/runner/byte_line.h"
#include "sim/runner/sim_runner.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

constexpr const char* kPassword = "SMOKE42";
// A guard against a hang, not a measurement: the run needs about seven seconds
// (the link start alone waits four).
constexpr auto kPatience = std::chrono::seconds(15);

pbxsim::Record Call() {
  pbxsim::CallRecord call;
  call.start = {2024, 3, 10, 11, 58, 0};
  call.durationMinutes = 2;
  call.durationSeconds = 5;
  call.extension = "101";
  call.called = "4812345";
  call.pulses = 300;
  return pbxsim::ToRecord(call);
}

class HostSmoke : public testing::Test {
 protected:
  void SetUp() override {
    setenv(kPasswordVariable, kPassword, 1);
    // The driver appends its dump files to the current directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(previousDir.c_str()), 0); }

  // Waits until done() holds, re-checking whenever the host stores a row or logs.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, std::chrono::steady_clock::now() + kPatience, done);
  }

  void Notify() {
    { const std::lock_guard lock(mutex); }
    changed.notify_all();
  }

  int Pbxhost(std::vector<std::string> args) {
    args.insert(args.begin(), {"pbxhost", "--db", db});
    std::vector<const char*> argv;
    for (const std::string& a : args)
      argv.push_back(a.c_str());
    std::ostringstream out;
    std::ostringstream err;
    CliEnvironment env{out, err};
    const int rc = Main(static_cast<int>(argv.size()), argv.data(), env);
    EXPECT_EQ(err.str(), "");
    return rc;
  }

  std::string previousDir = std::filesystem::current_path().string();
  test::TempDir dir;
  std::string db = dir.File("smoke.db");
  std::mutex mutex;
  std::condition_variable changed;
};

TEST_F(HostSmoke, RealPseudoTerminal_StartChainQueuedCommandAndRecords_LandInSqlite) {
  std::string error;
  std::unique_ptr<simapp::ByteLine> line = simapp::OpenPseudoTerminal(error);
  ASSERT_TRUE(line) << error;
  LinkConfig link;
  link.serial.device = line->peerPath();
  link.serial.readTimeoutMs = kDefaultReadTimeoutMs;
  link.driver.maxRetries = kDefaultMaxRetries;
  link.driver.responseTimeout = kDefaultResponseTimeoutS;
  link.libraryPath = PBX_DRIVER_PATH;
  link.databasePath = db;

  simapp::SimOptions sim;
  sim.exchange.password = kPassword;
  sim.liveTraffic = false;
  simapp::SimRunner exchange(std::move(line), sim);
  // Stored before the host attaches, as after a night without a front office.
  exchange.Hold(Call());
  exchange.Hold(pbxsim::ToRecord(pbxsim::RoomStatus{{2024, 3, 10, 12, 1, 0}, "205", "002000"}));
  exchange.Hold(pbxsim::ToRecord(pbxsim::Alarm{{2024, 3, 10, 12, 2, 0}, "214", 1, false}));

  Console console;
  console.quiet = true;
  LinkSession session(link, console);
  session.host().onStored = [this] { Notify(); };
  Store view(db);
  exchange.Start();
  session.Start();

  // The start chain: link start, login, clock.
  ASSERT_TRUE(WaitFor([&] {
    return exchange.With(
        [](pbxsim::Exchange& pbx) { return pbx.loggedIn() && pbx.clockSet().has_value(); });
  }));
  // A clerk queues a wake-up while the link runs.
  ASSERT_EQ(Pbxhost({"wakeup", "101", "06:30", "--date", "2030-05-17"}), 0);
  ASSERT_TRUE(WaitFor([&] {
    const Counts c = view.CountRows();
    return c.done == 1 && c.calls == 1 && c.roomStatus == 1 && c.alarms == 1 && c.wakeups == 1;
  }));
  // The last record's ACK follows its row: a stop asked before it would leave the
  // record with the exchange, to be sent again at the next run.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (exchange.With([](pbxsim::Exchange& pbx) { return pbx.stats().recordsAcked; }) < 3 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  session.Stop();
  session.Join();
  exchange.Stop();
  exchange.Join();

  exchange.With([](pbxsim::Exchange& pbx) {
    EXPECT_EQ(pbx.stats().linkStarts, 1u);
    EXPECT_EQ(pbx.stats().logins, 1u);
    ASSERT_EQ(pbx.wakeups().count("101"), 1u);
    EXPECT_EQ(pbx.wakeups().at("101").hour, 6);
    EXPECT_EQ(pbx.wakeups().at("101").minute, 30);
    EXPECT_EQ(pbx.stats().recordsAcked, 3u);
  });

  const RequestRow request = view.Requests().at(0);
  EXPECT_EQ(request.request.code, "64");
  EXPECT_EQ(request.request.extension, "101");
  EXPECT_EQ(request.state, kStateDone);
  EXPECT_EQ(request.resultCode, std::nullopt);
  EXPECT_EQ(request.retries, 0);

  const StoredCall call = view.Calls(std::nullopt).at(0);
  EXPECT_EQ(call.call.callDate, "2024-03-10T00:00:00");
  EXPECT_EQ(call.call.start, "2024-03-10T11:58:00");
  EXPECT_EQ(call.call.durationSeconds, 125);
  EXPECT_EQ(call.call.extension, "101");
  EXPECT_EQ(call.call.meterPulses, 300);
  EXPECT_EQ(call.call.calledNumber, "4812345");

  Statement wakeup(view.db(),
                   "SELECT kind, second_time, extension, third_time, event_code FROM wakeups");
  ASSERT_TRUE(wakeup.Step());
  EXPECT_EQ(wakeup.Text(0), "14");
  EXPECT_EQ(wakeup.Text(1), "2030-05-17T00:00:00");
  EXPECT_EQ(wakeup.Text(2), "101");
  EXPECT_EQ(wakeup.Text(3), "2030-05-17T00:00:00");
  EXPECT_EQ(wakeup.Text(4), "");

  Statement room(view.db(), "SELECT kind, at, at2, extension, status1, status2 FROM room_status");
  ASSERT_TRUE(room.Step());
  EXPECT_EQ(room.Text(0), "21");
  EXPECT_EQ(room.Text(1), "2024-03-10T12:01:00");
  EXPECT_EQ(room.Text(2), "2024-03-10T12:01:00");
  EXPECT_EQ(room.Text(3), "205");
  EXPECT_EQ(room.Text(4), "002");
  EXPECT_EQ(room.Text(5), "000");

  Statement alarm(view.db(),
                  "SELECT a.kind, a.at, a.extension, a.event_code, e.source, e.event_code "
                  "FROM alarms a, events e");
  ASSERT_TRUE(alarm.Step());
  EXPECT_EQ(alarm.Text(0), "22");
  EXPECT_EQ(alarm.Text(1), "2024-03-10T12:02:00");
  EXPECT_EQ(alarm.Text(2), "214");
  EXPECT_EQ(alarm.Text(3), "A1");
  EXPECT_EQ(alarm.Text(4), "alarm");
  EXPECT_EQ(alarm.Text(5), "A1");

  // The operator log, converted to UTF-8, in the order of the start chain.
  std::vector<std::string> log;
  for (const auto& entry : view.LogLines(100000))
    log.push_back(entry.second);
  const auto at = [&](const std::string& text) {
    return std::find(log.begin(), log.end(), text) - log.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(log.size());
  EXPECT_LT(at("Poslan je INICOLL"), at("Poslano je: STARTHOST"));
  EXPECT_LT(at("Poslano je: STARTHOST"), at("Poslano je: IMPORADATA"));
  EXPECT_LT(at("Poslano je: IMPORADATA"), at("Poslano je: Buđenje za 101 u 06:30"));
  EXPECT_LT(at("Poslano je: Buđenje za 101 u 06:30"), end);
}

}  // namespace
}  // namespace pbx::host
