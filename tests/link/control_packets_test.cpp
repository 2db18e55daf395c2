// SPDX-License-Identifier: Apache-2.0
#include "link/control_packets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/results.h"
#include "support/fake_host.h"
#include "support/fake_platform.h"

namespace pbx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kLinkEnd = "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 D7 D7";
constexpr const char* kLinkStart = "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 D6 D6";

class StartLinkTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  test::FakeHost host;
  const std::int64_t start = platform.nowMs;

  std::int64_t At(const std::string& name, const std::string& args) const {
    for (const auto& c : host.journal) {
      if (c.name == name && c.args == args) return c.atMs - start;
    }
    return -1;
  }
};

TEST_F(StartLinkTest, CompleteSequence_PutsTheBytesOnTheLineInOrderAndTime) {
  EXPECT_EQ(StartLink(host.host()), kSent);
  std::vector<std::string> writes;
  for (const auto& w : host.written)
    writes.push_back(test::Hex(w));
  EXPECT_THAT(writes,
              ElementsAre(kLinkEnd, "EE", "EE", "EE", "EE", "EE", "EE", "EE", "11", kLinkStart));
  // Line control 1 right after the link-end frame and its pause, 0 two seconds later.
  EXPECT_EQ(At("SetLineControl", "1"), 100);
  EXPECT_EQ(At("SetLineControl", "0"), 2100);
  EXPECT_EQ(At("WriteBytes", "EE"), 4100);
  EXPECT_EQ(platform.nowMs - start, 4200);
  EXPECT_EQ(host.stopCalls, 200);
  // Logged after the waits, before the first 0xEE, stamped with the start.
  EXPECT_THAT(host.logLines, ElementsAre("Poslan je INICOLL"));
  EXPECT_EQ(test::Show(host.logTimes[0]), "2026-12-22 12:00:00");
  EXPECT_EQ(At("Log", "Poslan je INICOLL"), 4100);
}

TEST_F(StartLinkTest, StopDuringTheWaits_EndsBeforeTheStartBytes) {
  // During the first waits the line control stays at 1; during the second at 0.
  const struct {
    int stopAt;
    std::vector<int> lineControl;
  } kCases[] = {{50, {1}}, {150, {1, 0}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stopAt);
    host.lineControl.clear();
    host.written.clear();
    host.logLines.clear();
    host.stopCalls = 0;
    host.stop = [this, &c] { return host.stopCalls == c.stopAt; };
    EXPECT_EQ(StartLink(host.host()), kAborted);
    EXPECT_EQ(host.lineControl, c.lineControl);
    EXPECT_EQ(host.written.size(), 1u);  // the link-end frame only
    EXPECT_THAT(host.logLines, IsEmpty());
  }
}

TEST_F(StartLinkTest, FailedLinkEndFrame_IsLoggedAndTheSequenceGoesOn) {
  host.writeResults = {4};
  EXPECT_EQ(StartLink(host.host()), kSent);
  EXPECT_THAT(host.logLines,
              ElementsAre("Neuspjelo slanje paketa (cmd=d7): 4", "Poslan je INICOLL"));
  EXPECT_EQ(host.written.size(), 10u);
}

struct UnframedFailure {
  int failingWrite;  // counted from the link-end frame as write 1
  std::int32_t result;
  LineResult expected;
  std::vector<std::string> lines;
  std::size_t writes;
};

TEST_F(StartLinkTest, UnframedByteFailures_EndTheSequence) {
  const UnframedFailure kCases[] = {
      {4, 7, kWriteFailed, {"Poslan je INICOLL", "Neuspjelo slanje INICOLL(1) paketa: 7"}, 4},
      {4, PBX_IO_ABORT, kAborted, {"Poslan je INICOLL"}, 4},
      {9, 8, kWriteFailed, {"Poslan je INICOLL", "Neuspjelo slanje INICOLL(2) paketa: 8"}, 9},
      {9, PBX_IO_ABORT, kAborted, {"Poslan je INICOLL"}, 9},
      {10, PBX_IO_ABORT, kAborted, {"Poslan je INICOLL"}, 10},
      {10, 6, kWriteFailed, {"Poslan je INICOLL", "Neuspjelo slanje paketa (cmd=d6): 6"}, 10},
  };
  for (const UnframedFailure& c : kCases) {
    SCOPED_TRACE(c.failingWrite);
    host.written.clear();
    host.logLines.clear();
    host.writeResults.assign(static_cast<std::size_t>(c.failingWrite - 1), 0);
    host.writeResults.push_back(c.result);
    EXPECT_EQ(StartLink(host.host()), c.expected);
    EXPECT_EQ(host.logLines, c.lines);
    EXPECT_EQ(host.written.size(), c.writes);
  }
}

class AnswerTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  test::FakeHost host;
};

TEST_F(AnswerTest, EachAnswer_IsLoggedThenWritten) {
  struct Case {
    LineResult (*send)(const HostInterface&);
    const char* line;
    const char* frame;
  };
  const Case kCases[] = {
      {SendAck, "Poslan je ACK", "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 E5 E5"},
      {SendNack, "Poslan je NACK", "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 D9 D9"},
      {SendErr, "Poslan je ERR", "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 EB EB"},
  };
  for (const Case& c : kCases) {
    host.journal.clear();
    host.written.clear();
    EXPECT_EQ(c.send(host.host()), kSent);
    EXPECT_THAT(host.Names(), ElementsAre("Log", "WriteBytes"));
    EXPECT_EQ(test::Hex(host.written.at(0)), c.frame);
    EXPECT_EQ(host.journal[0].args, c.line);
  }
}

TEST_F(AnswerTest, FailedOrAbortedWrite_KeepsItsLineAndGivesTheResult) {
  // The line is logged before the write, so it stays whatever the write gives.
  const struct {
    LineResult (*send)(const HostInterface&);
    std::int32_t write;
    LineResult result;
    std::vector<std::string> lines;
  } kCases[] = {
      {SendAck, PBX_IO_ABORT, kAborted, {"Poslan je ACK"}},
      {SendNack, 2, kWriteFailed, {"Poslan je NACK", "Neuspjelo slanje paketa (cmd=d9): 2"}},
      {SendErr, PBX_IO_ABORT, kAborted, {"Poslan je ERR"}},
  };
  for (const auto& c : kCases) {
    host.logLines.clear();
    host.writeResults = {c.write};
    EXPECT_EQ(c.send(host.host()), c.result) << c.lines[0];
    EXPECT_EQ(host.logLines, c.lines);
  }
}

}  // namespace
}  // namespace pbx
