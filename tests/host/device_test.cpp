// SPDX-License-Identifier: Apache-2.0
#include "serial/device.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/store/retention.h"
#include "host/store/store.h"
#include "sim/runner/byte_line.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

TEST(Device, CheckDevice_PathsThatCannotBeAPort_AreNamedWithTheReason) {
  test::TempDir dir;
  { std::ofstream(dir.File("plain")) << "x"; }
  struct Case {
    std::string path;
    DeviceState state;
    const char* reason;
  };
  const Case cases[] = {
      {"", DeviceState::kNotTerminal, "the device path is empty"},
      {"/dev/null", DeviceState::kNotTerminal, "/dev/null is not a terminal"},
      {dir.File("plain"), DeviceState::kNotTerminal, "is not a serial device (a regular file)"},
      {dir.path(), DeviceState::kNotTerminal, "(a directory)"},
      {dir.File("ttyUSB9"), DeviceState::kMissing, "does not exist (yet)"},
  };
  for (const Case& c : cases) {
    const DeviceCheck check = CheckDevice(c.path);
    EXPECT_EQ(check.state, c.state) << c.path;
    EXPECT_NE(check.reason.find(c.reason), std::string::npos) << c.path << ": " << check.reason;
  }
  std::string error;
  const auto line = simapp::OpenPseudoTerminal(error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(CheckDevice(line->peerPath()).state, DeviceState::kTerminal);
}

TEST(Device, LockFileName_AnyPath_IsOneComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/ttyUSB0", "LCK..ttyUSB0"},
      {"/dev/pts/3", "LCK..pts_3"},
      {"/dev/../etc/x", "LCK...._etc_x"},
      {"ttyS1", "LCK..ttyS1"},
  };
  for (const auto& [device, name] : cases)
    EXPECT_EQ(LockFileName(device), name) << device;
}

pid_t DeadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(Device, DeviceLock_HeldByALiveProcess_IsRefusedWithItsPidAndAStaleOneTakenOver) {
  test::TempDir dir;
  const std::string lock = dir.File("LCK..ttyUSB0");
  { std::ofstream(lock) << "         1\n"; }
  DeviceLock busy;
  EXPECT_NE(busy.Acquire(dir.path(), "/dev/ttyUSB0").value_or("").find("process 1"),
            std::string::npos);

  { std::ofstream(lock) << "    " << DeadPid() << "\n"; }
  {
    DeviceLock mine;
    EXPECT_EQ(mine.Acquire(dir.path(), "/dev/ttyUSB0"), std::nullopt);
    std::ifstream text(lock);
    long pid = 0;
    text >> pid;
    EXPECT_EQ(pid, getpid());
  }
  EXPECT_FALSE(std::filesystem::exists(lock));  // released with its owner

  DeviceLock nowhere;
  EXPECT_EQ(nowhere.Acquire(dir.File("missing-dir"), "/dev/ttyUSB0"), std::nullopt);
  EXPECT_NE(nowhere.note().find("no lock file for /dev/ttyUSB0"), std::string::npos)
      << nowhere.note();
}

TEST(Device, RunLock_SecondHolder_IsToldTheFirstOnesPid) {
  test::TempDir dir;
  RunLock first;
  RunLock second;
  using State = RunLock::Attempt::State;
  EXPECT_EQ(first.Acquire(dir.File("x.lock")).state, State::kOurs);
  const RunLock::Attempt refused = second.Acquire(dir.File("x.lock"));
  EXPECT_EQ(refused.state, State::kHeld);
  EXPECT_EQ(refused.holder, getpid());
  EXPECT_EQ(second.Acquire(dir.File("no/such/dir.lock")).state, State::kNoFile);
}

TEST(Retention, PruneTraceFiles_OnlyThisPortsOldFilesOfTheDriversPattern) {
  test::TempDir dir;
  const char* names[] = {"20231210-COM1.trace", "20231211-COM1.trace",     "20240310-COM1.trace",
                         "20231210-COM2.trace", "20231210-COM1.trace.bak", "notes-COM1.trace",
                         "20231399-COM1.trace"};
  for (const char* name : names)
    std::ofstream(dir.File(name)) << "x";
  // 2024-03-10 less 90 days is 2023-12-11: the day before goes.
  EXPECT_EQ(PruneTraceFiles(dir.path(), 1, {2024, 3, 10, 12, 0, 0}, 90), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.File("20231210-COM1.trace")));
  for (std::size_t i = 1; i < std::size(names); ++i)
    EXPECT_TRUE(std::filesystem::exists(dir.File(names[i]))) << names[i];
}

TEST(Retention, ChooseTraceDirectory_OptionThenInheritedThenStateDirectoryThenBesideTheDatabase) {
  struct Case {
    const char* option;
    const char* inherited;
    const char* state;
    const char* chosen;
  };
  const Case kCases[] = {
      {"", nullptr, nullptr, "/home/hotel"},
      {"", "", "", "/home/hotel"},
      {"", nullptr, "/var/lib/pbxhost", "/var/lib/pbxhost"},
      {"", nullptr, "/var/lib/pbxhost:/var/lib/other", "/var/lib/pbxhost"},
      {"", nullptr, ":/var/lib/other", "/home/hotel"},
      {"", "/srv/trace", "/var/lib/pbxhost", "/srv/trace"},
      {"/tmp/t", "/srv/trace", "/var/lib/pbxhost", "/tmp/t"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ChooseTraceDirectory(c.option, c.inherited, c.state, "/home/hotel"), c.chosen)
        << c.option << " | " << (c.inherited ? c.inherited : "unset") << " | "
        << (c.state ? c.state : "unset");
  }
}

TEST(Retention, PruneLog_LinesStampedBeforeTheKeptDays_AreDeleted) {
  Store store(":memory:");
  for (const char* at : {"2024-02-09T11:59:59", "2024-02-09T12:00:00", "2024-03-10T08:00:00"})
    store.AddLog(std::string(at), "line");
  EXPECT_EQ(store.PruneLog(KeepFrom({2024, 3, 10, 12, 0, 0}, 30)), 1);
  EXPECT_EQ(store.CountRows().logLines, 2);
}

}  // namespace
}  // namespace pbx::host
