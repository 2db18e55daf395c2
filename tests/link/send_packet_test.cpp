// SPDX-License-Identifier: Apache-2.0
#include "link/send_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/results.h"
#include "link/frame.h"
#include "support/fake_host.h"
#include "support/fake_platform.h"

namespace pbx {
namespace {

using test::Bytes;
using test::Hex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SendPacketTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  test::FakeHost host;
  std::string TraceFile() const { return platform.File("/opt/hotel/20261222-COM1.trace"); }
};

struct FrameCase {
  std::uint8_t type;
  const char* data;
  const char* frame;
};

TEST_F(SendPacketTest, KnownFrames_AreWrittenInOneCallAndFollowedBy100ms) {
  constexpr FrameCase kCases[] = {
      {0xE5, "", "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 E5 E5"},
      {0xD7, "", "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 D7 D7"},
      {0x2B, "10 1F FF", "ED ED ED ED ED ED ED 12 07 00 F8 FF 01 01 2B 10 1F FF 59"},
      {0x2A, "10 1F FF 06 1E", "ED ED ED ED ED ED ED 12 09 00 F6 FF 01 01 2A 10 1F FF 06 1E 7C"},
  };
  for (const FrameCase& c : kCases) {
    host.written.clear();
    const std::int64_t before = platform.nowMs;
    EXPECT_EQ(SendPacket(host.host(), c.type, Bytes(c.data)), kSent);
    ASSERT_EQ(host.written.size(), 1u);
    EXPECT_EQ(Hex(host.written[0]), c.frame);
    EXPECT_EQ(platform.nowMs - before, 100);
  }
  EXPECT_THAT(host.logLines, IsEmpty());
}

TEST_F(SendPacketTest, Checksum_IsTheSumOfTypeAndDataForEveryLength) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n <= 10; ++n) {
    host.written.clear();
    SendPacket(host.host(), 0x31, data);
    const auto& frame = host.written.at(0);
    ASSERT_EQ(frame.size(), 16u + data.size());
    unsigned sum = 0x31;
    for (auto b : data)
      sum += b;
    EXPECT_EQ(frame.back(), static_cast<std::uint8_t>(sum));
    data.push_back(static_cast<std::uint8_t>(0xF0 + n));
  }
}

TEST_F(SendPacketTest, WriteError_IsLoggedReturns3AndIsNotTraced) {
  host.writeResults = {5};
  const std::int64_t before = platform.nowMs;
  EXPECT_EQ(SendPacket(host.host(), 0xE5), kWriteFailed);
  EXPECT_THAT(host.logLines, ElementsAre("Neuspjelo slanje paketa (cmd=e5): 5"));
  EXPECT_EQ(TraceFile(), "");
  EXPECT_EQ(platform.nowMs, before);  // no pause after a failed write
}

TEST_F(SendPacketTest, Abort_ReturnsMinusOneSilently) {
  host.writeResults = {PBX_IO_ABORT};
  EXPECT_EQ(SendPacket(host.host(), 0xE5), kAborted);
  EXPECT_THAT(host.logLines, IsEmpty());
  EXPECT_EQ(TraceFile(), "");
}

TEST_F(SendPacketTest, Success_IsTracedAsTransmitted) {
  SendPacket(host.host(), 0xE5);
  EXPECT_THAT(TraceFile(), ::testing::StartsWith("12:00:00 TX: "));
}

TEST_F(SendPacketTest, TooLongData_IsNeverWritten) {
  const std::vector<std::uint8_t> data(kMaxSendData + 1, 0x11);
  EXPECT_EQ(SendPacket(host.host(), 0x31, data), kWriteFailed);
  EXPECT_THAT(host.written, IsEmpty());
  EXPECT_THAT(host.logLines, ElementsAre("Neuspjelo slanje paketa (cmd=31): -1"));
}

}  // namespace
}  // namespace pbx
