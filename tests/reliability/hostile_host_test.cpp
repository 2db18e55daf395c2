// SPDX-License-Identifier: Apache-2.0
// A host that breaks the rules of its block: text fields of the slot left without
// their terminator, extensions that are not digits, settings out of any sensible
// range, date-times that are no dates, a log that keeps nothing. The driver reads
// every field within its 32 bytes, never crashes, and does what its rules say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "command_queue.h"
#include "core/ole_datetime.h"
#include "e2e/sim_run.h"
#include "fault_scenario.h"

namespace pbx::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

// Fills a field with `text` and, when it is shorter, zeros; a text of 32 bytes or
// more leaves the field without a terminator.
void Raw(char (&field)[PBX_TEXT_SIZE], const std::string& text) {
  std::memset(field, 0, PBX_TEXT_SIZE);
  std::memcpy(field, text.data(), std::min(text.size(), std::size_t{PBX_TEXT_SIZE}));
}

const std::string kFull7(PBX_TEXT_SIZE, '7');   // a field of digits with no terminator
const std::string kCanary(PBX_TEXT_SIZE, 'Z');  // what must never show: the next field

class HostileHostTest : public ::testing::Test {
 protected:
  SimRun run;

  HostileHostTest() {
    run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute);
    run.host.journal.clear();
    run.host.logLines.clear();
    run.host.written.clear();
  }

  // Hands the slot to `fill` once; the run goes on until `done` or two minutes.
  void Send(std::function<void(HostRequest&)> fill, std::function<bool()> done = nullptr) {
    run.host.Deliver([fill](HostRequest& slot) {
      slot.awaitingReply = 1;
      slot.retryCount = 0;
      fill(slot);
    });
    if (!done) done = [&] { return run.Count("RequestDone") > 0; };
    run.RunUntil(done, 2 * kMinute);
  }

  // The data of each frame of `type` written to the exchange, as hex.
  std::vector<std::string> Sent(std::uint8_t type) const {
    std::vector<std::string> out;
    for (const auto& w : run.host.written) {
      if (w.size() > 16 && w[14] == type) out.push_back(Hex({w.begin() + 15, w.end() - 1}));
    }
    return out;
  }
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& c : run.host.journal) {
      if (c.name == "RequestFailed") out.push_back(c.name + " " + c.args);
      if (c.name == "RequestDone" || c.name == "RequestRetried") out.push_back(c.name);
    }
    return out;
  }
  void ExpectNoCanary() const {
    for (const auto& c : run.host.journal)
      EXPECT_THAT(c.args, Not(HasSubstr("ZZ"))) << c.name;
  }
};

TEST_F(HostileHostTest, EveryTextFieldUnterminated_WakeupIsSentAndConfirmed) {
  Send([](HostRequest& s) {
    std::memset(&s, 'Z', sizeof s);  // every byte of the slot, padding too
    Raw(s.code, "64");
    Raw(s.extension, kFull7);
    s.awaitingReply = 1;
    s.retryCount = 0;
    s.internalRequest = 1;  // the driver clears it after GetNextRequest
    s.wakeupTime = MakeDateTime(2026, 12, 23, 6, 30, 0);
    s.wakeupDate = MakeDateTime(2026, 12, 23, 0, 0, 0);
  });
  EXPECT_THAT(Sent(0x2A), ElementsAre("77 77 77 06 1E"));
  EXPECT_THAT(Requests(), ElementsAre("RequestDone"));
  std::vector<std::string> confirmations;
  for (const auto& c : run.host.journal) {
    if (c.name == "PostWakeup") confirmations.push_back(c.args);
  }
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_THAT(confirmations[0], HasSubstr(" " + kFull7 + " "));
  ExpectNoCanary();
}

// Extensions that are not digits are packed by the same rule as digits (the high
// nibble from the code's low bits, the low nibble the code minus 0x30). Some give
// digits again ("ABC" is 123 on the line, and the exchange takes it); the exchange
// refuses what is not a number, and the host learns it with "0002".
struct ExtensionCase {
  const char* extension;
  const char* packed;
  bool exchangeTakesIt;
};
constexpr ExtensionCase kExtensions[] = {
    {"", "FF FF FF", false},         {"  42 \t", "42 FF FF", true},  {"ABC", "12 3F FF", true},
    {"1a2", "31 2F FF", true},       {"-1", "D1 FF FF", false},      {"1 2", "F0 2F FF", false},
    {"\xFF\xFE", "FE FF FF", false}, {"12345678", "12 34 56", true},
};

TEST_F(HostileHostTest, ExtensionOfNonDigits_IsPackedByTheRuleAndRefusedByTheExchange) {
  for (const ExtensionCase& c : kExtensions) {
    SCOPED_TRACE(c.extension);
    run.host.journal.clear();
    run.host.written.clear();
    Send([&](HostRequest& s) {
      Raw(s.code, "74");
      Raw(s.extension, c.extension);
    });
    EXPECT_THAT(Sent(0x27), ElementsAre(c.packed));
    if (c.exchangeTakesIt) {
      EXPECT_THAT(Requests(), ElementsAre("RequestDone"));
    } else {
      EXPECT_THAT(Requests(), ElementsAre("RequestFailed 0002", "RequestDone"));
    }
  }
}

// A wake-up time that is no date-time has no hour to send: the request is refused
// as one the driver cannot send. A wake-up date that is none gives an invalid
// date in the confirmation.
TEST_F(HostileHostTest, WakeupTimeThatIsNoDateTime_IsRefusedWithoutSending) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const PbxDateTime kTimes[] = {{kNan, 0},  {kInf, 0},   {-kInf, 0},
                                {1e300, 0}, {-1e300, 0}, {46000.25, 7}};
  for (const PbxDateTime& t : kTimes) {
    SCOPED_TRACE(t.value);
    run.host.journal.clear();
    run.host.logLines.clear();
    run.host.written.clear();
    Send([&](HostRequest& s) {
      Raw(s.code, "64");
      Raw(s.extension, "150");
      s.wakeupTime = t;
      s.wakeupDate = t;
    });
    EXPECT_THAT(run.host.logLines, Contains("Nije poslano: Neispravno vrijeme buđenja za 150"));
    EXPECT_THAT(Requests(), ElementsAre("RequestFailed 0003", "RequestDone"));
    EXPECT_TRUE(Sent(0x2A).empty());
  }
}

TEST_F(HostileHostTest, WakeupDateThatIsNoDateTime_IsConfirmedAsInvalid) {
  Send([](HostRequest& s) {
    Raw(s.code, "65");
    Raw(s.extension, "150");
    s.wakeupDate = {std::numeric_limits<double>::quiet_NaN(), PBX_DATETIME_VALID};
  });
  std::vector<std::string> confirmations;
  for (const auto& c : run.host.journal) {
    if (c.name == "PostWakeup") confirmations.push_back(c.args);
  }
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_THAT(confirmations[0], HasSubstr(" invalid 150 invalid "));
}

TEST_F(HostileHostTest, RequestNotAwaitingItsReply_IsSentAndNeverCompleted) {
  Send(
      [](HostRequest& s) {
        Raw(s.code, "74");
        Raw(s.extension, "305");
        s.awaitingReply = 0;
      },
      [&] { return run.exchange.closedPhones().count("305") == 1 && run.Elapsed() > 30'000; });
  EXPECT_THAT(Sent(0x27), ElementsAre("30 5F FF"));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(HostileHostTest, RepeatCountAtTheLimitOfItsType_FailsWithoutOverflow) {
  run.exchange.SetAnswer(0x27, pbxsim::Answer::kSilent);
  Send([](HostRequest& s) {
    Raw(s.code, "74");
    Raw(s.extension, "305");
    s.retryCount = kIntMax;
  });
  EXPECT_THAT(Requests(), ElementsAre("RequestFailed 0001", "RequestDone"));
  EXPECT_THAT(run.host.logLines, Contains("Provjera komunikacijskog porta..."));
}

// Settings are read as 32-bit numbers each time they are used, whatever the
// machine word holds above them.
constexpr std::intptr_t Above32(std::int32_t low) {
  if constexpr (sizeof(std::intptr_t) > 4) {
    return static_cast<std::intptr_t>((std::int64_t{0x7ABC} << 32) |
                                      static_cast<std::uint32_t>(low));
  }
  return low;
}

struct RetriesCase {
  std::intptr_t maxRetries;
  int retried;  // RequestRetried calls before the request fails; -1: it never fails
};
constexpr RetriesCase kRetries[] = {
    {-7, 0}, {0, 0}, {3, 3}, {Above32(3), 3}, {kIntMax, -1}, {kIntMin, 0},
};

TEST(HostileSettings, MaxRetries_OfAnySize_BoundTheRepeatsAsCounted) {
  for (const RetriesCase& c : kRetries) {
    SCOPED_TRACE(c.maxRetries);
    SimRun run;
    run.host.block.maxRetries = c.maxRetries;
    run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute);
    run.exchange.SetAnswer(0x27, pbxsim::Answer::kSilent);
    CommandQueue queue(run.host, {{"74", "305", "", {}, {}}});
    run.RunUntil([&] { return queue.AllDone(); }, 3 * kMinute);
    const int retried = run.Count("RequestRetried");
    if (c.retried < 0) {
      EXPECT_FALSE(queue.AllDone());
      EXPECT_GT(retried, 100);
      EXPECT_EQ(run.Count("OpenPort"), 0);
    } else {
      EXPECT_TRUE(queue.AllDone());
      EXPECT_EQ(retried, c.retried);
      EXPECT_EQ(run.Count("RequestFailed"), 1);
    }
    EXPECT_EQ(run.platform.liveBlocks, 0);
  }
}

struct TimeoutCase {
  std::intptr_t responseTimeout;
  bool sentAgain;  // the unanswered command goes out again before its repeats run out
};
constexpr TimeoutCase kTimeouts[] = {
    {-1, true}, {0, true}, {kIntMin, true}, {Above32(0), true}, {kIntMax, false},
};

TEST(HostileSettings, ResponseTimeout_NotPositive_SendsTheRequestAgainOnEveryPass) {
  for (const TimeoutCase& c : kTimeouts) {
    SCOPED_TRACE(c.responseTimeout);
    SimRun run;
    run.host.block.responseTimeout = c.responseTimeout;
    run.host.block.maxRetries = 8;
    run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute);
    run.exchange.SetAnswer(0x27, pbxsim::Answer::kSilent);
    run.host.written.clear();
    CommandQueue queue(run.host, {{"74", "305", "", {}, {}}});
    run.RunUntil([&] { return queue.AllDone(); }, 3 * kMinute);
    int sends = 0;
    for (const auto& w : run.host.written)
      sends += w.size() > 14 && w[14] == 0x27 ? 1 : 0;
    EXPECT_TRUE(queue.AllDone());  // silent passes count repeats in any case
    if (c.sentAgain) {
      EXPECT_GT(sends, 1);
    } else {
      EXPECT_EQ(sends, 1);
    }
  }
}

struct PortCase {
  std::intptr_t portNumber;
  const char* fileEnd;
};
const PortCase kPorts[] = {
    {-1, "-COM-1.trace"},
    {kIntMin, "-COM-2147483648.trace"},
    {kIntMax, "-COM2147483647.trace"},
    {Above32(7), "-COM7.trace"},
};

TEST(HostileSettings, PortNumber_OfAnySize_NamesTheTraceFile) {
  for (const PortCase& c : kPorts) {
    SCOPED_TRACE(c.fileEnd);
    SimRun run;
    run.host.block.portNumber = c.portNumber;
    run.RunUntil([&] { return run.LinkReady(); }, 2 * kMinute);
    ASSERT_EQ(run.platform.files.size(), 1u);
    const std::string name = run.platform.files.begin()->first;
    EXPECT_EQ(name, "/opt/hotel/20261222" + std::string(c.fileEnd));
    EXPECT_THAT(run.host.logLines, Not(Contains("Nije uspjelo zapisivanje u TRACE datoteku")));
  }
}

TEST(HostileSettings, HostRequestsEnabled_IsItsLow32Bits) {
  const std::pair<std::intptr_t, bool> kCases[] = {
      {Above32(0), false}, {-1, true}, {kIntMin, true}, {Above32(1), true}};
  for (const auto& [setting, asked] : kCases) {
    SCOPED_TRACE(setting);
    SimRun run;
    run.host.block.hostRequestsEnabled = setting;
    run.RunUntil([&] { return run.LinkReady() && run.Elapsed() > 20'000; }, 2 * kMinute);
    EXPECT_EQ(run.Count("GetNextRequest") > 0, asked);
  }
}

// A Log callback that keeps nothing, and answers nonsense: the driver does not
// depend on its log in any way.
TEST(HostileLog, ThatStoresNothing_ChangesNothingElse) {
  FaultScenario s;
  s.run.host.block.Log = [](void*, const PbxDateTime*, const char*) -> std::int32_t {
    return -12345;
  };
  EXPECT_EQ(s.Run(), PBX_RUN_ENDED);
  EXPECT_TRUE(s.Complete());
  const Accounting a = s.ledger.Account();
  EXPECT_EQ(a.posted, a.generated);
  EXPECT_EQ(a.duplicates, 0u);
  EXPECT_TRUE(s.run.host.logLines.empty());
  EXPECT_EQ(s.run.platform.liveBlocks, 0);
}

}  // namespace
}  // namespace pbx::test
