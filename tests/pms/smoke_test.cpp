// SPDX-License-Identifier: Apache-2.0
// pbxpmssim as a real program on loopback, and the library's own client: a
// Session on the TCP loop with the in-memory store. Real time, a few seconds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "pms/memory_store.h"
#include "pms/session.h"
#include "pms/tcp.h"

namespace pbx::pms {
namespace {

// A bounded connect: a port nobody listens at is refused with its reason, and a
// socket that connected is an ordinary blocking one again.
TEST(ConnectTcp, WithATimeout_RefusedWithItsReason_ConnectedSocketBlocksAsBefore) {
  std::string error;
  const int listener = ListenTcp({"127.0.0.1", 0}, error);
  ASSERT_GE(listener, 0) << error;
  const std::uint16_t port = static_cast<std::uint16_t>(LocalPort(listener));
  const int fd = ConnectTcp({"127.0.0.1", port}, error, 2000);
  ASSERT_GE(fd, 0) << error;
  const int accepted = AcceptTcp(listener, {}, 2000, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  std::thread later([accepted] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send(accepted, "LA", 2, 0);
  });
  char got[2] = {};
  EXPECT_EQ(recv(fd, got, 2, 0), 2);  // a socket left nonblocking would not wait for it
  later.join();
  EXPECT_EQ(std::string(got, 2), "LA");
  CloseSocket(fd);
  CloseSocket(accepted);
  CloseSocket(listener);
  error.clear();
  EXPECT_LT(ConnectTcp({"127.0.0.1", port}, error, 2000), 0);
  EXPECT_EQ(error, "Connection refused");
}

struct SmokeCase {
  const char* name;
  const char* options;
  bool interfaceStarts;
  bool ackNak;
};
void PrintTo(const SmokeCase& c, std::ostream* out) {
  *out << c.name;
}
class PmsSimSmoke : public testing::TestWithParam<SmokeCase> {};

TEST_P(PmsSimSmoke, CheckInPostingAndCheckOutOverLoopback) {
  const SmokeCase& c = GetParam();
  const std::string script = testing::TempDir() + "pms_smoke_" + c.name + ".txt";
  std::ofstream(script) << "0 GI 101 4711 Horvat,Ana HR\n0.5 WR 101 0630\n2 GO 101 4711\n";
  const std::string command = std::string(PBXPMSSIM_PATH) +
                              " --listen 127.0.0.1:0 --duration 3 --script " + script + " " +
                              c.options + " 2>&1";
  FILE* sim = popen(command.c_str(), "r");
  ASSERT_NE(sim, nullptr);
  char line[512];
  ASSERT_NE(fgets(line, sizeof line, sim), nullptr);
  const std::string first = line;
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  const auto at = ParseHostPort(first.substr(13, first.size() - 14));
  ASSERT_TRUE(at);

  LinkSettings link;
  link.weStart = c.interfaceStarts;
  link.ackNak = link.checksum = c.ackNak;
  link.layouts = InterfaceLayouts();
  MemoryStore store;
  MemoryCommands commands;
  Session session(link, {}, store, commands);
  std::string error;
  const int fd = ConnectTcp(*at, error);
  ASSERT_GE(fd, 0) << error;
  std::atomic<bool> stop{false};
  bool called = false;
  const auto result = RunConnection(fd, session, stop, [&](const Instant& now) {
    if (!called && store.Guest("101")) {
      called = true;
      session.engine().Call({"101", now.local, 42, "0038512345", 3, 150}, now);
    }
  });
  std::string output;
  while (fgets(line, sizeof line, sim) != nullptr)
    output += line;
  EXPECT_EQ(pclose(sim), 0) << output;

  EXPECT_EQ(result.reason, "the link was closed") << output;  // the simulator's LE
  EXPECT_TRUE(called);
  EXPECT_FALSE(store.Guest("101"));
  ASSERT_EQ(store.Postings().size(), 1u);
  EXPECT_EQ(store.Postings()[0].state, PostingState::kPosted);
  EXPECT_NE(output.find("> PS|RN101|G#4711|P#1|"), std::string::npos) << output;
  EXPECT_NE(output.find("< PA|RN101|P#1|ASOK|"), std::string::npos) << output;
  EXPECT_NE(output.find("postings: 1, refused: 0, repeated P#: 0, link starts: 1"),
            std::string::npos)
      << output;
  EXPECT_EQ(commands.queued.size(), 6u);  // check-in 2, wake-up set, cancel, check-out 2
}

INSTANTIATE_TEST_SUITE_P(Orders, PmsSimSmoke,
                         testing::Values(SmokeCase{"PmsStarts", "", false, false},
                                         SmokeCase{"InterfaceStarts", "--interface-starts", true,
                                                   false},
                                         SmokeCase{"AckNak", "--ack-nak --checksum", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pbx::pms
