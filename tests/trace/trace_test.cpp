// SPDX-License-Identifier: Apache-2.0
#include "trace/trace.h"

#include <algorithm>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/fake_platform.h"
#include "trace/trace_run.h"

namespace pbx {
namespace {

using test::Bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TraceTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  test::FakeHost host;

  void Trace(TraceDirection d, const std::string& hex, std::size_t maskFrom = kNoMask) {
    const auto bytes = Bytes(hex);
    WriteTrace(host.host(), d, bytes, maskFrom);
  }
  std::string File(const std::string& name = "20261222-COM1.trace") const {
    return platform.File("/opt/hotel/" + name);
  }
};

TEST_F(TraceTest, TransmittedAck_GivesTheLineByteForByte) {
  Trace(TraceDirection::kTransmitted, "ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 E5 E5");
  const std::string raw = "\xED\xED\xED\xED\xED\xED\xED\x12\x04";
  EXPECT_EQ(File(), "12:00:00 TX: " + raw +
                        " HEX ED ED ED ED ED ED ED 12 04 00 FB FF 01 01 E5 E5  BCD "
                        ">=>=>=>=>=>=>=120400\r\n");
  EXPECT_THAT(host.logLines, IsEmpty());
}

TEST_F(TraceTest, ReceivedFragment_UsesTheReceivedPunctuationAndAllBytesWithoutZero) {
  Trace(TraceDirection::kReceived, "ED ED ED ED ED ED ED");
  EXPECT_EQ(File(),
            "12:00:00 RX: \xED\xED\xED\xED\xED\xED\xED HEX: ED ED ED ED ED ED ED  BCD; "
            ">=>=>=>=>=>=>=\r\n");
}

TEST_F(TraceTest, EmptyPacket_GivesLabelsAndEmptyFields) {
  WriteTrace(host.host(), TraceDirection::kReceived, {});
  EXPECT_EQ(File(), "12:00:00 RX:  HEX:  BCD; \r\n");
}

TEST_F(TraceTest, ControlAndHighBytes_AreWrittenUnchangedInTheRawField) {
  Trace(TraceDirection::kReceived, "0D 0A 7F 80 FF");
  EXPECT_EQ(File(), "12:00:00 RX: \r\n\x7F\x80\xFF HEX: 0D 0A 7F 80 FF  BCD; 0=0:7\r\n");
}

TEST_F(TraceTest, Lines_AreAppendedNeverTruncated) {
  platform.files["/opt/hotel/20261222-COM1.trace"] = "earlier\r\n";
  Trace(TraceDirection::kReceived, "31");
  Trace(TraceDirection::kReceived, "32");
  EXPECT_EQ(File(),
            "earlier\r\n12:00:00 RX: 1 HEX: 31  BCD; 31\r\n12:00:00 RX: 2 HEX: 32  BCD; 32\r\n");
}

TEST_F(TraceTest, FileName_FollowsTheDayAndThePort) {
  platform.SetNow(2026, 12, 31, 23, 59, 59);
  Trace(TraceDirection::kReceived, "31");
  platform.Advance(1000);
  Trace(TraceDirection::kReceived, "32");
  host.block.portNumber = 3;
  Trace(TraceDirection::kReceived, "33");
  EXPECT_THAT(File("20261231-COM1.trace"), ::testing::StartsWith("23:59:59 RX: 1"));
  EXPECT_THAT(File("20270101-COM1.trace"), ::testing::StartsWith("00:00:00 RX: 2"));
  EXPECT_THAT(File("20270101-COM3.trace"), ::testing::StartsWith("00:00:00 RX: 3"));
}

TEST_F(TraceTest, WindowsSeparator_JoinsDirectoryAndName) {
  platform.executableDirectory = "C:\\Hotel\\Front";
  platform.SetPathSeparator('\\');
  Trace(TraceDirection::kReceived, "31");
  EXPECT_NE(platform.File("C:\\Hotel\\Front\\20261222-COM1.trace"), "");
  platform.environment[kTraceDirSetting] = "D:\\Trace\\";
  Trace(TraceDirection::kReceived, "32");
  EXPECT_NE(platform.File("D:\\Trace\\20261222-COM1.trace"), "");
}

TEST_F(TraceTest, TraceDirSetting_MovesTheFileAndOnlyWhenNotEmpty) {
  struct Case {
    const char* name;
    const char* setting;  // null: not set
    const char* path;
  };
  constexpr Case kCases[] = {
      {"unset", nullptr, "/opt/hotel/20261222-COM1.trace"},
      {"empty", "", "/opt/hotel/20261222-COM1.trace"},
      {"set", "/var/lib/pbxhost", "/var/lib/pbxhost/20261222-COM1.trace"},
      {"trailing separator", "/var/lib/pbxhost/", "/var/lib/pbxhost/20261222-COM1.trace"},
      {"relative", "traces", "traces/20261222-COM1.trace"},
  };
  for (const Case& c : kCases) {
    platform.files.clear();
    platform.environment.erase(kTraceDirSetting);
    if (c.setting != nullptr) platform.environment[kTraceDirSetting] = c.setting;
    Trace(TraceDirection::kReceived, "31");
    ASSERT_EQ(platform.files.size(), 1u) << c.name;
    EXPECT_EQ(platform.files.begin()->first, c.path) << c.name;
    EXPECT_EQ(platform.files.begin()->second, "12:00:00 RX: 1 HEX: 31  BCD; 31\r\n") << c.name;
  }
  EXPECT_THAT(host.logLines, IsEmpty());
  EXPECT_EQ(platform.liveBlocks, 0);
}

TEST_F(TraceTest, TraceDirSetting_IsReadAtEveryLine) {
  Trace(TraceDirection::kReceived, "31");
  platform.environment[kTraceDirSetting] = "/srv/trace";
  Trace(TraceDirection::kReceived, "32");
  EXPECT_NE(File(), "");
  EXPECT_NE(platform.File("/srv/trace/20261222-COM1.trace"), "");
}

TEST_F(TraceTest, TraceDirSetting_WithALongPathIsWrittenWhole) {
  const std::string dir = "/" + std::string(4000, 'd');
  platform.environment[kTraceDirSetting] = dir;
  Trace(TraceDirection::kReceived, "31");
  EXPECT_NE(platform.File(dir + "/20261222-COM1.trace"), "");
  EXPECT_EQ(platform.liveBlocks, 0);
}

TEST_F(TraceTest, MaskedBytes_AreTracedAsStarsInEveryColumn) {
  // "STARTHOST" with the password "secret": 10 data bytes, then the checksum; its
  // sender masks everything after the type byte.
  Trace(TraceDirection::kTransmitted,
        "ED ED ED ED ED ED ED 12 0E 00 F1 FF 01 01 FD 73 65 63 72 65 74 20 20 20 20 03", 15);
  const std::string line = File();
  EXPECT_EQ(line.find("secret"), std::string::npos);
  EXPECT_EQ(line.find("73 65"), std::string::npos);
  EXPECT_NE(line.find("01 01 FD 2A 2A 2A 2A 2A 2A 2A 2A 2A 2A 2A  BCD"), std::string::npos) << line;
  // Unmasked, a 0xFD frame is traced as it came.
  Trace(TraceDirection::kReceived, "ED ED ED ED ED ED ED 12 05 00 FA FF 01 01 FD 41 3F");
  EXPECT_NE(File().find("FD 41 3F"), std::string::npos);
  // A mask past the end masks nothing.
  Trace(TraceDirection::kTransmitted, "ED 12 04", 3);
  EXPECT_NE(File().find("ED 12 04  BCD"), std::string::npos);
}

struct FailureCase {
  const char* name;
  test::Fault test::FakePlatform::*fault;
};

TEST_F(TraceTest, OpenSeekOrWriteFailure_IsLoggedAndTheCallerGoesOn) {
  constexpr FailureCase kCases[] = {{"open", &test::FakePlatform::openFault},
                                    {"seek", &test::FakePlatform::seekFault},
                                    {"write", &test::FakePlatform::writeFault}};
  for (const FailureCase& c : kCases) {
    host.logLines.clear();
    platform.files.clear();
    (platform.*c.fault).FailNth(1);
    Trace(TraceDirection::kReceived, "31");
    EXPECT_THAT(host.logLines, ElementsAre("Nije uspjelo zapisivanje u TRACE datoteku")) << c.name;
    EXPECT_EQ(File(), "") << c.name;
  }
}

TEST_F(TraceTest, NoMemoryForTheName_IsLoggedAsAFailedWrite) {
  platform.allocFault.FailNth(1);
  Trace(TraceDirection::kReceived, "31");
  EXPECT_THAT(host.logLines, ElementsAre("Nije uspjelo zapisivanje u TRACE datoteku"));
  EXPECT_EQ(platform.liveBlocks, 0);
}

// On Windows, lines of a run that fail one after another (a viewer holds the
// file) are one stretch: its first failure is logged, and a line written ends
// it. Each case: which lines of ten fail, and the failures logged.
TEST_F(TraceTest, FailuresInARun_AreLoggedOncePerStretch) {
  platform.SetTraceFailureOncePerStretch(true);
  const struct {
    const char* name;
    std::vector<int> failing;
    int logged;
  } kCases[] = {
      {"none", {}, 0},
      {"one", {4}, 1},
      {"a stretch", {2, 3, 4, 5, 6}, 1},
      {"to the end", {6, 7, 8, 9, 10}, 1},
      {"two stretches", {2, 3, 6, 7, 8}, 2},
      {"every other line", {1, 3, 5, 7, 9}, 5},
  };
  for (const auto& c : kCases) {
    host.logLines.clear();
    const TraceRun run(host.host());
    for (int line = 1; line <= 10; ++line) {
      const bool fails = std::find(c.failing.begin(), c.failing.end(), line) != c.failing.end();
      platform.openFault.FailNth(fails ? 1 : 0);
      Trace(TraceDirection::kReceived, "31");
    }
    EXPECT_EQ(static_cast<int>(host.logLines.size()), c.logged) << c.name;
  }
}

// The memory is the run's: a stretch that ends with one run is not carried into
// the next, and a second run at the same time has its own.
TEST_F(TraceTest, FailureMemory_IsEachRunsOwn) {
  platform.SetTraceFailureOncePerStretch(true);
  test::FakeHost other;
  std::optional<TraceRun> first(std::in_place, host.host());
  const TraceRun second(other.host());
  platform.openFault.FailNth(1, true);
  Trace(TraceDirection::kReceived, "31");
  Trace(TraceDirection::kReceived, "32");
  WriteTrace(other.host(), TraceDirection::kReceived, Bytes("33"));
  EXPECT_EQ(host.logLines.size(), 1u);
  EXPECT_EQ(other.logLines.size(), 1u);
  first.reset();
  const TraceRun next(host.host());
  Trace(TraceDirection::kReceived, "34");
  EXPECT_EQ(host.logLines.size(), 2u);
}

// Outside a run, and in a run where the platform wants each failure logged
// (POSIX), every failed line has its log line.
TEST_F(TraceTest, FailuresOutsideARunOrOnPosix_AreEachLogged) {
  platform.openFault.FailNth(1, true);
  for (const bool inARun : {false, true}) {
    host.logLines.clear();
    platform.SetTraceFailureOncePerStretch(!inARun);
    std::optional<TraceRun> run;
    if (inARun) run.emplace(host.host());
    Trace(TraceDirection::kReceived, "31");
    Trace(TraceDirection::kReceived, "32");
    EXPECT_EQ(host.logLines.size(), 2u) << (inARun ? "a POSIX run" : "outside a run");
  }
}

TEST_F(TraceTest, LongCapture_IsWrittenWhole) {
  std::vector<std::uint8_t> bytes(1024, 0x41);
  WriteTrace(host.host(), TraceDirection::kReceived, bytes);
  EXPECT_EQ(File().size(), 13 + 1024 + 6 + 3 * 1024 + 6 + 2048 + 2);
  EXPECT_EQ(platform.liveBlocks, 0);
}

}  // namespace
}  // namespace pbx
