// SPDX-License-Identifier: Apache-2.0
#include "records/dump_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "record_builder.h"
#include "support/fake_platform.h"

namespace pbx {
namespace {

using test::ByteVector;

class DumpFileTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;

  static ByteVector Steps(std::size_t count) {
    ByteVector d(count);
    for (std::size_t i = 0; i < count; ++i)
      d[i] = static_cast<std::uint8_t>(i * 5);
    return d;
  }
};

TEST_F(DumpFileTest, Entry_IsCrLfTimeCrLfFiftyHexBytesCrLf) {
  platform.SetNow(2007, 5, 7, 9, 5, 59);
  AppendPacketDump("PACKET.TRC", Steps(50));
  const std::string expected =
      "\r\n07.05.2007 09:05\r\n"
      "00 05 0A 0F 14 19 1E 23 28 2D 32 37 3C 41 46 4B 50 55 5A 5F 64 69 6E 73 78 7D 82 87 8C 91 "
      "96 9B A0 A5 AA AF B4 B9 BE C3 C8 CD D2 D7 DC E1 E6 EB F0 F5 \r\n";
  EXPECT_EQ(platform.File("PACKET.TRC"), expected);
  EXPECT_EQ(platform.File("PACKET.TRC").size(), 172u);
}

TEST_F(DumpFileTest, Entries_AreAppendedEachWithTheTimeItWasWritten) {
  platform.files["PACKET.LONG"] = "earlier";
  platform.SetNow(2026, 1, 2, 3, 4);
  AppendPacketDump("PACKET.LONG", ByteVector(50, 0xFF));
  platform.Advance(60'000);
  AppendPacketDump("PACKET.LONG", ByteVector(50, 0x00));
  const std::string file = platform.File("PACKET.LONG");
  ASSERT_EQ(file.size(), 7u + 2 * 172u);
  EXPECT_EQ(file.substr(0, 27), "earlier\r\n02.01.2026 03:04\r\n");
  EXPECT_EQ(file.substr(7 + 172, 20), "\r\n02.01.2026 03:05\r\n");
  EXPECT_EQ(file.substr(7 + 172 + 20, 6), "00 00 ");
}

TEST_F(DumpFileTest, DataOtherThanFiftyBytes_ShowsAtMostTheFirstFifty) {
  constexpr struct {
    std::size_t bytes;
    std::size_t shown;
  } kCases[] = {{0, 0}, {1, 1}, {49, 49}, {50, 50}, {51, 50}, {255, 50}};
  for (const auto& c : kCases) {
    platform.files.clear();
    AppendPacketDump("PACKET.TRC", Steps(c.bytes));
    const std::string file = platform.File("PACKET.TRC");
    EXPECT_EQ(file.size(), 22 + 3 * c.shown) << c.bytes;
    EXPECT_EQ(file.substr(file.size() - 2), "\r\n") << c.bytes;
  }
}

TEST_F(DumpFileTest, OpenSeekOrWriteFailure_LeavesNothingAndReportsNothing) {
  constexpr test::Fault test::FakePlatform::*kFaults[] = {&test::FakePlatform::openFault,
                                                          &test::FakePlatform::seekFault,
                                                          &test::FakePlatform::writeFault};
  for (const auto fault : kFaults) {
    platform.files.clear();
    (platform.*fault).FailNth(1);
    AppendPacketDump("PACKET.TRC", Steps(50));
    EXPECT_EQ(platform.File("PACKET.TRC"), "");
    // The next entry is written as usual.
    AppendPacketDump("PACKET.TRC", Steps(50));
    EXPECT_EQ(platform.File("PACKET.TRC").size(), 172u);
  }
}

}  // namespace
}  // namespace pbx
