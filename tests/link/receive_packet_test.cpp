// SPDX-License-Identifier: Apache-2.0
#include "link/receive_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/frame.h"
#include "support/fake_host.h"
#include "support/fake_platform.h"

namespace pbx {
namespace {

using test::Bytes;
using test::Hex;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kPre = "ED ED ED ED ED ED ED ";
constexpr const char* kTraceName = "/opt/hotel/20261222-COM1.trace";

std::vector<std::string> TraceLines(const test::FakePlatform& platform) {
  std::vector<std::string> lines;
  const std::string file = platform.File(kTraceName);
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t end = file.find("\r\n", at);
    lines.push_back(file.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The hex column of a trace line.
std::string TracedHex(const std::string& line) {
  const bool rx = line.find(" RX: ") != std::string::npos;
  const std::string open = rx ? " HEX: " : " HEX ";
  const std::string close = rx ? "  BCD; " : "  BCD ";
  const std::size_t from = line.find(open) + open.size();
  return line.substr(from, line.find(close, from) - from);
}

struct StreamCase {
  const char* name;
  std::string stream;  // hex bytes; "!N" answers ReadByte with N
  ReceiveStatus status;
  std::vector<std::string> logs;  // in UTF-8
  std::string traced;             // the hex of the one RX line, "" for none
  bool nack = false;              // a NACK frame was written
};

std::vector<StreamCase> Cases() {
  const std::string pre = kPre;
  const std::string ack = pre + "12 04 00 FB FF 01 01 E5 E5";
  constexpr auto kMessage = ReceiveStatus::kMessage;
  constexpr auto kBad = ReceiveStatus::kBadPacket;
  constexpr auto kNothing = ReceiveStatus::kNothing;
  constexpr auto kAbort = ReceiveStatus::kAbort;
  const std::string incomplete = "Nije primljen cijeli paket: ";
  // clang-format off
  return {
      {"ack", ack, kMessage, {}, ack},
      {"bytes before the preamble", "00 41 ED ED 42 " + ack, kMessage, {}, "00 41 ED ED 42 " + ack},
      {"eight preamble bytes", "ED " + ack, kBad,
       {"Primljen je neispravan paket (INIZIOMESS_NEG)"}, "ED ED ED ED ED ED ED ED"},
      {"LM 3", pre + "12 03 00", kBad, {"Primljen je neispravan paket (LM)"}, pre + "12 03 00"},
      {"LM_NEG wrong", pre + "12 07 00 F8 FE", kBad,
       {"Primljen je neispravan paket (LM_NEG)"}, pre + "12 07 00 F8 FE"},
      {"CRC wrong", pre + "12 04 00 FB FF 01 01 E5 E6", kBad,
       {"Primljen je neispravan paket (CRC)"}, pre + "12 04 00 FB FF 01 01 E5 E6"},
      {"block bytes 00 01", pre + "12 04 00 FB FF 00 01 E5 E4", kMessage, {},
       pre + "12 04 00 FB FF 00 01 E5 E4"},
      {"block bytes 01 07", pre + "12 04 00 FB FF 01 07 E5 EB", kMessage, {},
       pre + "12 04 00 FB FF 01 07 E5 EB"},
      {"block bytes 02 02", pre + "12 04 00 FB FF 02 02 E5 E7", kBad,
       {"Primljen je neispravan paket (BLOCK NO)"}, pre + "12 04 00 FB FF 02 02 E5 E7"},
      {"nothing read", "!1", kNothing, {}, ""},
      {"abort before any byte", "!-99", kAbort, {}, ""},
      {"abort mid-frame", pre + "12 07 !-99", kAbort, {}, pre + "12 07"},
      {"noise then quiet", "41 42 !1", kNothing, {}, "41 42"},
      {"quiet after three preamble bytes", "ED ED ED !5", kNothing,
       {incomplete + "-- 0 3 -1, CRC=00"}, "ED ED ED", true},
      {"quiet after the start byte", pre + "12 !1", kNothing, {}, pre + "12"},
      {"quiet after one LM byte", pre + "12 07 !1", kNothing,
       {incomplete + "-- 2 1 6, CRC=07"}, pre + "12 07", true},
      {"quiet after one LM_NEG byte", pre + "12 07 00 F8 !1", kNothing,
       {incomplete + "-- 3 1 6, CRC=FF"}, pre + "12 07 00 F8", true},
      {"quiet after two body bytes", pre + "12 07 00 F8 FF 01 01 !1", kNothing,
       {incomplete + "-- 5 2 6, CRC=00"}, pre + "12 07 00 F8 FF 01 01", true},
      {"quiet after three body bytes", pre + "12 07 00 F8 FF 01 01 2B !1", kNothing,
       {incomplete + "2B 5 3 6, CRC=2B"}, pre + "12 07 00 F8 FF 01 01 2B", true},
  };
  // clang-format on
}

class ReceivePacketTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  test::FakeHost host;

  void Script(const std::string& stream) {
    for (std::size_t at = 0; at < stream.size();) {
      if (stream[at] == ' ') {
        ++at;
      } else if (stream[at] == '!') {
        const std::size_t end = stream.find(' ', at);
        host.FeedResult(std::stoi(stream.substr(at + 1, end - at - 1)));
        at = end == std::string::npos ? stream.size() : end;
      } else {
        host.Feed(Bytes(stream.substr(at, 2)));
        at += 2;
      }
    }
  }
};

TEST_F(ReceivePacketTest, ByteStreams_GiveTheirStatusLogAndTrace) {
  for (const StreamCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    platform.files.clear();
    host.logLines.clear();
    host.written.clear();
    host.input.clear();
    Script(c.stream);

    ReceiveStatus status{};
    MessagePtr message = ReceivePacket(host.host(), status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message != nullptr, c.status == ReceiveStatus::kMessage);
    std::vector<std::string> logs = host.logLines;
    if (c.nack) {
      ASSERT_FALSE(logs.empty());
      EXPECT_EQ(logs.back(), "Poslan je NACK");
      logs.pop_back();
    }
    EXPECT_THAT(logs, ElementsAreArray(c.logs));

    std::vector<std::string> rx;
    for (const std::string& line : TraceLines(platform)) {
      if (line.find(" RX: ") != std::string::npos) rx.push_back(TracedHex(line));
    }
    if (c.traced.empty()) {
      EXPECT_THAT(rx, IsEmpty());
    } else {
      EXPECT_THAT(rx, ElementsAre(Hex(Bytes(c.traced))));
    }
    ASSERT_EQ(host.written.size(), c.nack ? 1u : 0u);
    if (c.nack) {
      EXPECT_EQ(Hex(host.written[0]), std::string(kPre) + "12 04 00 FB FF 01 01 D9 D9");
    }
    message.reset();
    EXPECT_EQ(platform.liveBlocks, 0);
  }
}

TEST_F(ReceivePacketTest, Ack_IsAMessageWithoutData) {
  host.FeedHex(std::string(kPre) + "12 04 00 FB FF 01 01 E5 E5");
  ReceiveStatus status{};
  const MessagePtr m = ReceivePacket(host.host(), status);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, 0xE5);
  EXPECT_EQ(m->size, 0);
  EXPECT_EQ(m->data, nullptr);
  EXPECT_EQ(platform.liveBlocks, 1);  // the record only
}

TEST_F(ReceivePacketTest, Record_KeepsItsDataAndNextFrameStillDecodes) {
  std::array<std::uint8_t, 64> frame{};
  const std::vector<std::uint8_t> data = Bytes("10 1F FF 06 1E");
  const std::size_t n = BuildFrame(0x2A, data, frame);
  host.FeedHex(std::string(kPre) + "13");  // a wrong start byte is refused ...
  host.Feed({frame.begin(), frame.begin() + static_cast<long>(n)});

  ReceiveStatus status{};
  EXPECT_EQ(ReceivePacket(host.host(), status), nullptr);
  EXPECT_EQ(status, ReceiveStatus::kBadPacket);
  // ... and the frame after it is read whole by the next call.
  const MessagePtr m = ReceivePacket(host.host(), status);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, 0x2A);
  EXPECT_EQ(Hex({m->data, m->data + m->size}), "10 1F FF 06 1E");
}

TEST_F(ReceivePacketTest, LongFrame_KeepsAllItsDataAndTracesTheFirst1024Bytes) {
  std::vector<std::uint8_t> data(700);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7);
  // BuildFrame writes any length; the receiver must keep all 700 data bytes.
  std::vector<std::uint8_t> frame(kFrameOverhead + data.size());
  frame.resize(BuildFrame(0x01, data, frame));
  host.Feed(std::vector<std::uint8_t>(400, 0x55));  // noise first: 1116 bytes in all
  host.Feed(frame);

  ReceiveStatus status{};
  const MessagePtr m = ReceivePacket(host.host(), status);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->size, 700);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), m->data));
  const auto lines = TraceLines(platform);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TracedHex(lines[0]).size(), 1024u * 3 - 1);
}

TEST_F(ReceivePacketTest, IncompletePacket_NacksBeforeTheBrokenPacketIsTraced) {
  host.FeedHex(std::string(kPre) + "12 07 00 F8 FF 01 01 2B");
  host.FeedResult(1);
  ReceiveStatus status{};
  EXPECT_EQ(ReceivePacket(host.host(), status), nullptr);
  const auto lines = TraceLines(platform);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" TX: "), std::string::npos);
  EXPECT_NE(lines[1].find(" RX: "), std::string::npos);
  EXPECT_THAT(host.logLines,
              ElementsAre("Nije primljen cijeli paket: 2B 5 3 6, CRC=2B", "Poslan je NACK"));
}

TEST_F(ReceivePacketTest, MemoryFailures_AreRefusedAndReleaseWhatWasTaken) {
  struct MemoryCase {
    int failingAllocation;  // 1 body buffer, 2 message record, 3 its data block
    const char* line;
  };
  constexpr MemoryCase kCases[] = {
      {1, "Nema dovoljno memorije z spremanje primljenih podataka"},
      {2, "Nema dovoljno memorije za spremanje primljenih podataka"},
      {3, "Nema dovoljno memorije za spremanje primljenih podataka"},
  };
  for (const MemoryCase& c : kCases) {
    host.logLines.clear();
    platform.files.clear();
    // The trace's file name takes a block too: the body is the first allocation,
    // the trace name of the accepted frame the second, then the message.
    const int allocation = c.failingAllocation == 1 ? 1 : c.failingAllocation + 1;
    platform.allocFault.FailNth(allocation);
    host.FeedHex(std::string(kPre) + "12 07 00 F8 FF 01 01 2B 10 1F FF 59");
    ReceiveStatus status{};
    EXPECT_EQ(ReceivePacket(host.host(), status), nullptr);
    EXPECT_EQ(status, ReceiveStatus::kBadPacket);
    EXPECT_THAT(host.logLines, ElementsAre(c.line)) << c.failingAllocation;
    EXPECT_EQ(TraceLines(platform).size(), 1u);
    EXPECT_EQ(platform.liveBlocks, 0);
  }
}

}  // namespace
}  // namespace pbx
