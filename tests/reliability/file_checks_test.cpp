// SPDX-License-Identifier: Apache-2.0
// The shape checks themselves: whole lines and entries as the driver writes them
// pass, a cut one followed by a whole one is one cut, anything else is refused.
#include "support/file_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/dump_file.h"
#include "support/fake_host.h"
#include "support/fake_platform.h"
#include "trace/trace.h"

namespace pbx::test {
namespace {

class FileChecksTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  FakeHost host;

  // The trace file after the driver traced each of `packets`.
  std::string Trace(const std::vector<std::vector<std::uint8_t>>& packets) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      WriteTrace(host.host(), i % 2 == 0 ? TraceDirection::kReceived : TraceDirection::kTransmitted,
                 packets[i]);
    }
    EXPECT_EQ(platform.files.size(), 1u);
    return platform.files.begin()->second;
  }
  std::string Dump(int entries) {
    std::vector<std::uint8_t> data(kDumpBytes);
    for (int e = 0; e < entries; ++e) {
      for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(e * 7 + i);
      AppendPacketDump("PACKET.TRC", data);
    }
    return platform.File("PACKET.TRC");
  }
};

// Packets whose raw field holds the awkward bytes: CR LF, the labels' own text,
// a zero byte, nothing at all.
const std::vector<std::vector<std::uint8_t>> kPackets = {
    Bytes("ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 E5 E5"),
    {'1', '2', ':', '0', '0', 0x0D, 0x0A, ' ', 'H', 'E', 'X', ' ', '4', '1', ' ', 0x00, 0x0D},
    {},
    {' ', 'B', 'C', 'D', ';', ' ', 0x0D, 0x0A},
    Bytes("ED ED ED"),
};

TEST_F(FileChecksTest, WholeTraceLines_AreAllWhole) {
  const FileShape shape = CheckTraceFile(Trace(kPackets));
  EXPECT_TRUE(shape.ok()) << shape.error;
  EXPECT_EQ(shape.whole, static_cast<int>(kPackets.size()));
  EXPECT_EQ(shape.cut, 0);
}

TEST_F(FileChecksTest, TraceLineCutAtAnyLength_IsOneCutBeforeTheNextWholeLine) {
  const std::string first = Trace({kPackets[1]});
  platform.files.clear();
  const std::string second = Trace({kPackets[0]});
  for (std::size_t cut = 1; cut < first.size(); ++cut) {
    SCOPED_TRACE(cut);
    const FileShape shape = CheckTraceFile(first.substr(0, cut) + second + second);
    EXPECT_TRUE(shape.ok()) << shape.error;
    EXPECT_EQ(shape.cut, 1);
    EXPECT_EQ(shape.whole, 2);
    EXPECT_EQ(CheckTraceFile(second + first.substr(0, cut)).cut, 1);
  }
}

TEST_F(FileChecksTest, CutAfterCut_IsTwoCuts) {
  const std::string line = Trace({kPackets[0], kPackets[1]});
  const std::size_t second = line.find("\r\n", 20) + 2;
  const std::string a = line.substr(0, 30);
  const std::string b = line.substr(second, 40);
  const FileShape trace = CheckTraceFile(a + b + line);
  EXPECT_TRUE(trace.ok()) << trace.error;
  EXPECT_EQ(trace.cut, 2);
  EXPECT_EQ(trace.whole, 2);

  const std::string entry = Dump(1);
  const FileShape dump = CheckDumpFile(entry.substr(0, 86) + entry.substr(0, 3) + entry);
  EXPECT_TRUE(dump.ok()) << dump.error;
  EXPECT_EQ(dump.cut, 2);
  EXPECT_EQ(dump.whole, 1);
}

TEST_F(FileChecksTest, TraceWithForeignBytes_IsRefused) {
  const std::string line = Trace({kPackets[0]});
  EXPECT_FALSE(CheckTraceFile("garbage\r\n" + line).ok());
  EXPECT_FALSE(CheckTraceFile(line + "\r\n").ok());
  // A line whose fields disagree begins like one: it counts as cut.
  std::string wrong = line;
  wrong[line.find("BCD; ") + 5] = '9';
  EXPECT_EQ(CheckTraceFile(wrong + line).cut, 1);
}

TEST_F(FileChecksTest, WholeDumpEntries_AreAllWholeWithTheirData) {
  const FileShape shape = CheckDumpFile(Dump(3));
  EXPECT_TRUE(shape.ok()) << shape.error;
  EXPECT_EQ(shape.whole, 3);
  ASSERT_EQ(shape.entries.size(), 3u);
  EXPECT_EQ(shape.entries[2][0], 14);
  EXPECT_EQ(shape.entries[2][49], 14 + 49);
}

TEST_F(FileChecksTest, DumpEntryCutAtAnyLength_IsOneCut) {
  const std::string two = Dump(2);
  const std::string entry = two.substr(0, kDumpEntrySize);
  for (std::size_t cut = 1; cut < kDumpEntrySize; ++cut) {
    SCOPED_TRACE(cut);
    const FileShape shape = CheckDumpFile(entry.substr(0, cut) + two);
    EXPECT_TRUE(shape.ok()) << shape.error;
    EXPECT_EQ(shape.cut, 1);
    EXPECT_EQ(shape.whole, 2);
  }
}

TEST_F(FileChecksTest, DumpWithForeignBytes_IsRefused) {
  const std::string entry = Dump(1);
  EXPECT_FALSE(CheckDumpFile(entry + "x" + entry).ok());
  EXPECT_FALSE(CheckDumpFile("\r\n17.05.2007 14:3x" + entry).ok());
}

}  // namespace
}  // namespace pbx::test
