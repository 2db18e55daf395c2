// SPDX-License-Identifier: Apache-2.0
// Smoke test, in real time: pbxhost run as systemd starts it, with a notify socket
// (a fake manager's), a watchdog and its stdout as the journal, against pbxsim on
// a pseudo-terminal for a few seconds, then SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_manager.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

TEST(ServiceSmoke, UnderANotifySocketAndTheJournal_ReadyStatusWatchdogAndPriorities) {
  test::TempDir dir;
  const std::string socket = dir.File("notify");
  test::FakeManager manager(socket);
  ASSERT_TRUE(manager.bound());

  FILE* sim = popen((std::string(PBXSIM_PATH) + " --backlog-records 6 --seconds 20").c_str(), "r");
  ASSERT_NE(sim, nullptr);
  std::string device;
  char line[512];
  while (device.empty() && fgets(line, sizeof line, sim) != nullptr) {
    const std::string text = line;
    const std::size_t at = text.find("--device ");
    if (at != std::string::npos) device = text.substr(at + 9, text.find('\n') - at - 9);
  }
  ASSERT_FALSE(device.empty());

  const std::string out = dir.File("journal.txt");
  std::ofstream(out).flush();
  struct stat info {};
  ASSERT_EQ(stat(out.c_str(), &info), 0);
  const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  const std::string command =
      "cd " + dir.path() + " && env -u PBX_HOST_PASSWORD NOTIFY_SOCKET=" + socket +
      " WATCHDOG_USEC=2000000 JOURNAL_STREAM=" + stream + " timeout -s TERM 6 " + PBXHOST_PATH +
      " run --device " + device + " >>" + out + " 2>&1";
  // The manager reads while pbxhost runs, as systemd does.
  std::atomic<bool> ended{false};
  std::thread run([&] {
    EXPECT_NE(std::system(command.c_str()), -1);
    ended = true;
  });
  std::vector<std::string> said;
  while (!ended.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::string& s : manager.Received())
      said.push_back(std::move(s));
  }
  run.join();
  for (std::string& s : manager.Received())
    said.push_back(std::move(s));
  pclose(sim);

  EXPECT_EQ(std::count(said.begin(), said.end(), "READY=1"), 1);
  EXPECT_GE(std::count(said.begin(), said.end(), "WATCHDOG=1"), 3);  // every second for 6 s
  EXPECT_THAT(said, Contains(HasSubstr("STATUS=link up | calls ")));
  EXPECT_THAT(said, Contains("STOPPING=1"));
  const auto ready = std::find(said.begin(), said.end(), "READY=1");
  EXPECT_TRUE(std::any_of(said.begin(), ready, [](const std::string& s) {
    return s.starts_with("STATUS=");
  })) << "a status before READY";

  std::ifstream journal(out);
  std::string text;
  int lines = 0;
  bool records = false;
  while (std::getline(journal, text)) {
    ++lines;
    EXPECT_TRUE(text.size() > 3 && text[0] == '<' && text[2] == '>' && text[1] >= '3' &&
                text[1] <= '7')
        << text;
    EXPECT_EQ(text.find('\033'), std::string::npos) << "no status line, no colours: " << text;
    records =
        records || (text.starts_with("<6>") && text.find("Primljeno je") != std::string::npos);
  }
  EXPECT_GT(lines, 5);
  EXPECT_TRUE(records);

  // Call records are personal data: nothing pbxhost or the driver wrote is for
  // other users; and the trace went beside the database, not beside pbxhost.
  int traces = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "notify" || name == "journal.txt") continue;
    traces += name.ends_with("-COM1.trace") ? 1 : 0;
    struct stat file {};
    ASSERT_EQ(stat(entry.path().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07, 0u) << name << " is readable by other users";
  }
  EXPECT_EQ(traces, 1);
}

}  // namespace
}  // namespace pbx::host
