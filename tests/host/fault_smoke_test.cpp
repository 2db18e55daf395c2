// SPDX-License-Identifier: Apache-2.0
// The faults an operator meets, in real time, against the real driver library:
// a pseudo-terminal that vanishes and whose number another program gets, a line
// that never goes quiet when a stop is asked, and a database that fills up while
// the exchange drains its stored records.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "frame/frame.h"
#include "host/cli/cli.h"
#include "host/exit_codes.h"
#include "host/link/link_session.h"
#include "host/link/settings.h"
#include "host/run/run_link.h"
#include "serial/device.h"
#include "sim/lib/records.h"
#include "sim/runner/byte_line.h"
#include "sim/runner/sim_runner.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "FAULTS1";
// Guards against a hang, not measurements.
constexpr auto kPatience = 30s;

// Polls until done() holds or the patience runs out.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds patience = kPatience) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pbxsim::Record Call(int i) {
  pbxsim::CallRecord call;
  call.start = {2024, 3, 10, 10, i % 60, 0};
  call.durationMinutes = 1;
  call.durationSeconds = i % 60;
  call.extension = std::to_string(100 + i);
  call.called = "0038514801234";
  call.pulses = i;
  return pbxsim::ToRecord(call);
}

// A console that writes into memory, read once the link has ended.
class Screen {
 public:
  ~Screen() {
    std::fclose(file_);
    std::free(text_);
  }
  std::FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(text_, size_);
  }
  std::size_t Count(const std::string& what) {
    const std::string text = Text();
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

 private:
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_ = open_memstream(&text_, &size_);
};

class FaultSmoke : public testing::Test {
 protected:
  void SetUp() override {
    setenv(kPasswordVariable, kPassword, 1);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // the driver's dump files
  }
  void TearDown() override { [[maybe_unused]] const int rc = chdir(previousDir.c_str()); }

  // The exchange on a new pseudo-terminal, and the host's settings for it.
  std::unique_ptr<simapp::SimRunner> Exchange(LinkConfig& link) {
    std::string error;
    std::unique_ptr<simapp::ByteLine> line = simapp::OpenPseudoTerminal(error);
    EXPECT_TRUE(line) << error;
    if (!line) return nullptr;
    link.serial.device = line->peerPath();
    link.serial.readTimeoutMs = kDefaultReadTimeoutMs;
    link.serial.lockDir = dir.path();
    link.driver.maxRetries = kDefaultMaxRetries;
    link.driver.responseTimeout = kDefaultResponseTimeoutS;
    link.libraryPath = PBX_DRIVER_PATH;
    link.databasePath = db;
    link.timings = {200, 100, 400, 60000};
    simapp::SimOptions sim;
    sim.exchange.password = kPassword;
    // The exchange sends each record right after the ACK of the one before, as a
    // real one does: the driver never polls into that stream, so every record the
    // exchange counts as acknowledged must be in the store.
    sim.liveTraffic = false;
    return std::make_unique<simapp::SimRunner>(std::move(line), sim);
  }

  static bool LoggedIn(simapp::SimRunner& exchange) {
    return exchange.With([](pbxsim::Exchange& pbx) { return pbx.loggedIn(); });
  }

  std::string previousDir = std::filesystem::current_path().string();
  test::TempDir dir;
  std::string db = dir.File("faults.db");
  Screen screen;
};

TEST_F(FaultSmoke, PseudoTerminalVanishesAndItsNumberIsGivenAgain_ReportedOnceNeverAttached) {
  LinkConfig link;
  std::unique_ptr<simapp::SimRunner> exchange = Exchange(link);
  ASSERT_TRUE(exchange);
  const std::string device = link.serial.device;
  Console console(screen.file());
  LinkSession session(link, console);
  exchange->Start();
  session.Start();
  ASSERT_TRUE(Eventually([&] { return LoggedIn(*exchange); }));

  exchange.reset();  // the exchange's program ends: its pseudo-terminal is gone
  ASSERT_TRUE(Eventually([&] { return session.host().phase() == LinkPhase::kPortClosed; }, 5s));
  // Another program gets a pseudo-terminal with the same number (a tick later, as
  // any program would: the kernel stamps a node's making to the tick).
  std::this_thread::sleep_for(20ms);
  std::vector<std::unique_ptr<simapp::ByteLine>> others;
  std::string error;
  for (int i = 0; i < 32 && (others.empty() || others.back()->peerPath() != device); ++i)
    others.push_back(simapp::OpenPseudoTerminal(error));
  const bool replaced = others.back()->peerPath() == device;
  // Several tries of the back-off pass; not one byte reaches the stranger.
  std::uint8_t buffer[256];
  int received = 0;
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;)
    received += std::max(0, others.back()->Read(buffer, 50));
  EXPECT_EQ(session.host().phase(), LinkPhase::kPortClosed);
  session.Stop();
  session.Join();

  EXPECT_EQ(screen.Count("the port went away"), 1u) << screen.Text();
  EXPECT_EQ(screen.Count("; trying again in "), 1u) << screen.Text();
  if (!replaced) GTEST_SKIP() << device << " was not given out again; the stranger was not met";
  EXPECT_EQ(received, 0);
  EXPECT_EQ(screen.Count("is another program's pseudo-terminal now"), 1u) << screen.Text();
}

TEST_F(FaultSmoke, SameDevice_APseudoTerminalGivenAgain_IsAnotherDevice) {
  std::string error;
  auto first = simapp::OpenPseudoTerminal(error);
  ASSERT_TRUE(first) << error;
  const std::string path = first->peerPath();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  const DeviceIdentity original = *IdentityOf(fd);
  EXPECT_TRUE(original.pseudoTerminal);
  EXPECT_TRUE(SameDevice(original, *IdentityOf(fd)));
  ::close(fd);
  first.reset();
  std::this_thread::sleep_for(20ms);

  // The kernel hands the lowest free number out again, with the same device number
  // and inode: only the time its node was made differs.
  std::vector<std::unique_ptr<simapp::ByteLine>> others;
  for (int i = 0; i < 32 && (others.empty() || others.back()->peerPath() != path); ++i)
    others.push_back(simapp::OpenPseudoTerminal(error));
  if (others.back()->peerPath() != path) GTEST_SKIP() << path << " was not given out again";
  const int again = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(again, 0);
  const DeviceIdentity replacement = *IdentityOf(again);
  ::close(again);
  EXPECT_EQ(replacement.rdev, original.rdev);
  EXPECT_EQ(replacement.inode, original.inode);
  EXPECT_FALSE(SameDevice(original, replacement));

  DeviceIdentity realDevice = original;
  realDevice.pseudoTerminal = false;  // an adapter plugged in again is the same port
  EXPECT_TRUE(SameDevice(realDevice, replacement));
}

// A cable that babbles: a byte on every read, never a frame, never a time-out.
class NoisePort final : public SerialPort {
 public:
  std::string Open() override { return {}; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool SetControlLine(bool) override { return true; }
  int ReadByte(std::uint8_t& byte) override {
    byte = 0x55;
    return 0;
  }
  int Write(std::span<const std::uint8_t>) override { return 0; }
  bool Lost() const override { return false; }
  bool Replaced() const override { return false; }
};

TEST_F(FaultSmoke, EndlessNoise_AStopEndsTheRunWithinASecond) {
  DriverLibrary driver;
  ASSERT_EQ(driver.Load(PBX_DRIVER_PATH), "");
  Store store(":memory:");
  NoisePort port;
  Console console(screen.file());
  Host host(store, port, console, DriverSettings{}, kDefaultReadTimeoutMs);
  LinkRunner runner(host, port, console, driver.run());
  runner.Start();
  std::this_thread::sleep_for(300ms);  // well inside the run, reading noise

  const auto asked = Clock::now();
  runner.Stop();
  runner.Join();
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_EQ(host.phase(), LinkPhase::kStopped);
}

// A port that never opens: a device unplugged for good.
class MissingPort final : public SerialPort {
 public:
  std::string Open() override {
    ++opens;
    return "/dev/ttyUSB7: No such file or directory";
  }
  void Close() override {}
  bool IsOpen() const override { return false; }
  bool SetControlLine(bool) override { return false; }
  int ReadByte(std::uint8_t&) override { return kErrorNotOpen; }
  int Write(std::span<const std::uint8_t>) override { return kErrorNotOpen; }
  bool Lost() const override { return false; }
  bool Replaced() const override { return false; }
  std::atomic<int> opens{0};
};

std::int32_t PBX_CALL NeverRun(HostInterface*) {
  ADD_FAILURE() << "the driver ran without a port";
  return 0;
}

TEST_F(FaultSmoke, PortNeverOpens_SaidOnceThenASummaryAtMostOncePerPeriodWithTheBackoff) {
  Store store(":memory:");
  MissingPort port;
  Console console(screen.file());
  Host host(store, port, console, DriverSettings{}, kDefaultReadTimeoutMs);
  // In milliseconds where the real link has seconds: 1 doubling to 8, a summary
  // every 100.
  LinkRunner runner(host, port, console, NeverRun, RetryTimings{2000, 1, 8, 100});
  runner.Start();
  ASSERT_TRUE(Eventually([&] { return port.opens.load() >= 40; }, 5s));
  runner.Stop();
  runner.Join();

  EXPECT_EQ(screen.Count("No such file or directory; trying again in 0.0 s"), 1u) << screen.Text();
  const std::size_t summaries = screen.Count("the port is still closed after ");
  EXPECT_GE(summaries, 1u) << screen.Text();
  EXPECT_LE(summaries, static_cast<std::size_t>(port.opens.load()) * 8 / 100 + 1);
}

// Every record the exchange counts as acknowledged is in the database; checked all
// along (the acknowledgements are read before the rows) and at the end.
class DrainCheck {
 public:
  DrainCheck(simapp::SimRunner& exchange, const std::string& db, std::int64_t before = 0)
      : exchange_(exchange), db_(db), before_(before) {}
  std::uint64_t Acked() {
    return exchange_.With([](pbxsim::Exchange& pbx) { return pbx.stats().recordsAcked; });
  }
  std::uint64_t Held() {
    return exchange_.With([](pbxsim::Exchange& pbx) { return pbx.held().size(); });
  }
  std::uint64_t Stored() {
    return static_cast<std::uint64_t>(Store(db_, StoreOpen::kExisting).CountRows().calls - before_);
  }
  // Waits for the drain, failing at once when an acknowledged record is missing.
  void Drained(std::uint64_t records) {
    const bool done = Eventually([&] {
      const std::uint64_t acked = Acked();
      const std::uint64_t stored = Stored();
      EXPECT_LE(acked, stored) << "acknowledged but not stored";
      if (acked > stored) return true;
      return acked == records && Held() == 0;
    });
    EXPECT_TRUE(done) << "acknowledged " << Acked() << " of " << records;
  }

 private:
  simapp::SimRunner& exchange_;
  std::string db_;
  std::int64_t before_;  // rows that were there before the drain
};

constexpr int kRecords = 12;

TEST_F(FaultSmoke, DatabaseFullMidDrain_LinkPausesAndNoAcknowledgedRecordIsMissing) {
  LinkConfig link;
  std::unique_ptr<simapp::SimRunner> exchange = Exchange(link);
  ASSERT_TRUE(exchange);
  for (int i = 0; i < kRecords; ++i)
    exchange->Hold(Call(i));
  Console console(screen.file());
  LinkSession session(link, console);
  // SQLite's own limit stands for the full disk: no page more than the file has,
  // the calls' last page filled, and room made again for a few records.
  Store& store = session.store();
  Statement pages(store.db(), "PRAGMA page_count");
  ASSERT_TRUE(pages.Step());
  const std::string limit = "PRAGMA max_page_count = " + std::to_string(pages.Int(0));
  pages.Reset();
  store.db().Exec(limit.c_str());
  try {
    // Each filler another call: one identical to the last would only be counted.
    for (int i = 0;; ++i)
      store.Add(CallRow{std::nullopt, std::nullopt, 0, "999", 0, std::to_string(i)}, {2024, 3, 10});
  } catch (const SqliteError&) {
  }
  store.db().Exec("DELETE FROM call_records WHERE id IN (SELECT id FROM call_records LIMIT 4)");
  int probes = 0;
  session.host().onStoreProbe = [&] {
    if (++probes == 2) store.db().Exec("PRAGMA max_page_count = 1000000");
  };
  DrainCheck check(*exchange, db, store.CountRows().calls);
  exchange->Start();
  session.Start();

  ASSERT_TRUE(Eventually([&] { return session.host().phase() == LinkPhase::kStoreFailed; }))
      << screen.Text();
  EXPECT_LT(check.Acked(), static_cast<std::uint64_t>(kRecords));
  check.Drained(kRecords);
  session.Stop();
  session.Join();

  EXPECT_EQ(check.Stored(), static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(screen.Count("cannot store the call record in " + db + ": database or disk is full"),
            1u)
      << screen.Text();
  EXPECT_EQ(screen.Count("can be written again; the link starts again"), 1u) << screen.Text();
}

// A small tmpfs that fills up for real; skipped where the test may not mount one.
class TmpfsSmoke : public FaultSmoke {
 protected:
  void SetUp() override {
    FaultSmoke::SetUp();
    std::filesystem::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                   << "); the full disk is covered with SQLite's page limit";
    }
    mounted = true;
    db = mountPoint + "/full.db";
  }
  void TearDown() override {
    if (mounted) ::umount2(mountPoint.c_str(), MNT_DETACH);
    FaultSmoke::TearDown();
  }

  // Fills the filesystem but for about `room` bytes.
  void Fill(const std::string& path, std::size_t room) {
    std::ofstream filler(path, std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size()) && filler.flush()) {
    }
    filler.close();
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - room);
  }

  std::string mountPoint = dir.File("small");
  bool mounted = false;
};

TEST_F(TmpfsSmoke, DiskFillsMidDrain_ReportedOnceWithTheFreeSpaceAndNothingAcknowledgedIsLost) {
  LinkConfig link;
  std::unique_ptr<simapp::SimRunner> exchange = Exchange(link);
  ASSERT_TRUE(exchange);
  for (int i = 0; i < kRecords; ++i)
    exchange->Hold(Call(i));
  link.host.logReserveBytes = 0;  // the log lines fill the disk too
  Console console(screen.file());
  LinkSession session(link, console);
  const std::string filler = mountPoint + "/filler";
  Fill(filler, 16384);
  session.host().onStoreProbe = [&] { std::filesystem::remove(filler); };
  DrainCheck check(*exchange, db);
  exchange->Start();
  session.Start();

  ASSERT_TRUE(Eventually([&] { return session.host().phase() == LinkPhase::kStoreFailed; }));
  check.Drained(kRecords);
  session.Stop();
  session.Join();

  EXPECT_EQ(check.Stored(), static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(screen.Count("cannot store the call record in " + db), 1u) << screen.Text();
  EXPECT_EQ(screen.Count("free on its filesystem)"), 1u) << screen.Text();
}

TEST_F(TmpfsSmoke, ReadOnlyDatabaseAtStart_RunIsRefusedWithTheReason) {
  { Store made(db); }
  ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=8m"), 0)
      << std::strerror(errno);
  std::string error;
  auto line = simapp::OpenPseudoTerminal(error);
  ASSERT_TRUE(line) << error;
  LinkConfig link;
  link.serial.device = line->peerPath();
  link.serial.lockDir = dir.path();
  link.databasePath = db;
  link.libraryPath = PBX_DRIVER_PATH;
  std::ostringstream out;
  std::ostringstream err;
  CliEnvironment env{out, err};
  RunSettings run;
  run.link = link;
  EXPECT_EQ(RunLink(run, env), exitcode::kCannotWrite);
  EXPECT_NE(err.str().find("cannot write the database " + db), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("`pbxhost run` needs a database it can write"), std::string::npos);
}

// pbxsim on a pseudo-terminal moves its bytes at the line rate it is given: the
// link start (24 bytes) and its ACK (16 bytes) take 40 byte times of 8.3 ms at
// 1200 baud, where the pseudo-terminal alone would pass them at once.
TEST(PacedExchange, PseudoTerminal_BytesTakeTheirLineTimeBothWays) {
  std::string error;
  std::unique_ptr<simapp::ByteLine> line = simapp::OpenPseudoTerminal(error);
  ASSERT_TRUE(line) << error;
  const int host = ::open(line->peerPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(host, 0);
  simapp::SimOptions options;
  options.liveTraffic = false;
  options.paceBaud = 1200;
  simapp::SimRunner exchange(std::move(line), options);
  exchange.Start();

  // Sized once: GCC 12 at -Os warns about a push_back that reallocates here.
  std::vector<std::uint8_t> start(pbxsim::kLinkStartByteCount + 1, pbxsim::kLinkStartByte);
  start.back() = pbxsim::kLinkStartEnd;
  const std::vector<std::uint8_t> frame = pbxsim::BuildFrame(pbxsim::type::kLinkStart, {});
  start.insert(start.end(), frame.begin(), frame.end());
  const auto sent = Clock::now();
  ASSERT_EQ(::write(host, start.data(), start.size()), static_cast<ssize_t>(start.size()));
  std::vector<std::uint8_t> answer;
  const bool answered = Eventually(
      [&] {
        std::uint8_t buffer[64];
        pollfd p{host, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
          const ssize_t n = ::read(host, buffer, sizeof buffer);
          if (n > 0) answer.insert(answer.end(), buffer, buffer + n);
        }
        return answer.size() >= pbxsim::kFrameOverhead;
      },
      5s);
  const auto took = Clock::now() - sent;
  exchange.Stop();
  exchange.Join();
  ::close(host);

  ASSERT_TRUE(answered);
  EXPECT_EQ(answer, pbxsim::BuildFrame(pbxsim::type::kAck, {}));
  EXPECT_GE(took, 40 * 10 * 1000ms / 1200 - 5ms);
}

}  // namespace
}  // namespace pbx::host
