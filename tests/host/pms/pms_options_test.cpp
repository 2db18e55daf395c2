// SPDX-License-Identifier: Apache-2.0
// The PMS link's options: each lands in its setting, and the texts of the lists
// are read or refused as their help says.
#include "host/pms/pms_options.h"

#include <gtest/gtest.h>

namespace pbx::host {
namespace {

// CLI11 takes a vector of arguments from its back, hence the reversal: without it a value would be
// read before its option. The options write into config while parsing, so it is returned only
// afterwards. A refused value leaves here as a CLI::ParseError, which the test of bad values
// relies on.
PmsConfig Parsed(std::vector<std::string> args) {
  CLI::App run;
  PmsConfig config;
  AddPmsOptions(run, config);
  std::reverse(args.begin(), args.end());
  run.parse(args);
  return config;
}

// Compared with freshly built settings instead of literal values, so a default changed in the
// library needs no change here, while an option that overwrites its setting without being given
// shows up.
TEST(PmsOptions, Defaults_AreTheLibrarysOwn) {
  const PmsConfig c = Parsed({});
  EXPECT_FALSE(c.enabled());
  EXPECT_EQ(c.link.weStart, pms::LinkSettings{}.weStart);
  EXPECT_EQ(c.link.keepAliveSeconds, pms::LinkSettings{}.keepAliveSeconds);
  EXPECT_EQ(c.engine.checkIn, pms::EngineSettings{}.checkIn);
  EXPECT_EQ(c.engine.checkOut, pms::EngineSettings{}.checkOut);
  EXPECT_EQ(c.engine.wakeupStatus, pms::EngineSettings{}.wakeupStatus);
}

TEST(PmsOptions, EachOptionLandsInItsSetting) {
  // Options with a value take the next element; --pms-we-start, --pms-ack-nak and --pms-checksum
  // are flags and take none. A new option should be added both to this list and to the checks
  // below, or it goes untested.
  const PmsConfig c = Parsed({"--pms-listen",
                              "0.0.0.0:5010",
                              "--pms-allow",
                              "10.0.0.5",
                              "--pms-allow",
                              "10.0.0.6",
                              "--pms-we-start",
                              "--pms-ack-nak",
                              "--pms-checksum",
                              "--pms-keep-alive",
                              "30",
                              "--pms-silence",
                              "90",
                              "--pms-start-wait",
                              "5",
                              "--pms-ack-timeout",
                              "1500",
                              "--pms-ack-retries",
                              "2",
                              "--pms-link-version",
                              "2.1",
                              "--pms-family",
                              "PBX",
                              "--pms-check-in",
                              "63:2",
                              "--pms-check-out",
                              "63:0,75",
                              "--pms-extension",
                              "101=2101",
                              "--pms-charset",
                              "CP1250",
                              "--pms-wakeup-answer",
                              "set",
                              "--pms-wakeup-status",
                              "4=BY",
                              "--pms-wakeup-other",
                              "UR",
                              "--pms-room-status",
                              "002=maid:2",
                              "--pms-duration",
                              "hhmmss",
                              "--pms-posting-type-call",
                              "T",
                              "--pms-posting-type-minibar",
                              "B",
                              "--pms-sales-outlet",
                              "TEL",
                              "--pms-retry",
                              "30",
                              "--pms-answer-warn",
                              "20",
                              "--pms-swap-timeout",
                              "300",
                              "--pms-swap-at-start",
                              "never",
                              "--pms-name-keep-days",
                              "7",
                              "--pms-reconnect",
                              "500"});
  EXPECT_TRUE(c.enabled());
  EXPECT_EQ(c.listen, "0.0.0.0:5010");
  // A repeated option adds to the list, in the order given, instead of replacing the earlier
  // value.
  EXPECT_EQ(c.allowed, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  // The three flags share one check, so a failure here does not tell which of them was lost.
  EXPECT_TRUE(c.link.weStart && c.link.ackNak && c.link.checksum);
  EXPECT_EQ(c.link.keepAliveSeconds, 30);
  EXPECT_EQ(c.link.silenceSeconds, 90);
  EXPECT_EQ(c.link.startWaitSeconds, 5);
  EXPECT_EQ(c.link.ackTimeoutMs, 1500);
  EXPECT_EQ(c.link.ackRetries, 2);
  EXPECT_EQ(c.link.version, "2.1");
  EXPECT_EQ(c.link.family, "PBX");
  EXPECT_EQ(c.engine.checkIn, (std::vector<pms::CommandTemplate>{{"63", "2"}}));
  // The comma separates commands and the colon splits a code from its class: "63:0,75" becomes
  // {"63", "0"} and {"75", ""}. A command without a class keeps an empty text there.
  EXPECT_EQ(c.engine.checkOut, (std::vector<pms::CommandTemplate>{{"63", "0"}, {"75", ""}}));
  EXPECT_EQ(c.engine.extensions.at("101"), "2101");
  EXPECT_EQ(c.engine.pmsCharset, "CP1250");
  // The word on the command line and the enum's name differ: "set" stands for kOnSet.
  EXPECT_EQ(c.engine.wakeupAnswer, pms::WakeupAnswer::kOnSet);
  EXPECT_EQ(c.engine.wakeupStatus.at(4), "BY");
  EXPECT_EQ(c.engine.wakeupStatus.at(3), "OK");  // the default stays beside it
  EXPECT_EQ(c.engine.wakeupOther, "UR");
  // Only the number of rules is checked here; how the text of a rule is read is covered by the
  // ParseRoomStatusRule test below.
  ASSERT_EQ(c.engine.roomStatus.size(), 1u);
  EXPECT_EQ(c.engine.duration, pms::DurationFormat::kHhmmss);
  EXPECT_EQ(c.engine.postingTypeCall, "T");
  EXPECT_EQ(c.engine.postingTypeMinibar, "B");
  EXPECT_EQ(c.engine.salesOutlet, "TEL");
  EXPECT_EQ(c.engine.retrySeconds, 30);
  EXPECT_EQ(c.engine.answerWarnSeconds, 20);
  EXPECT_EQ(c.engine.swapTimeoutSeconds, 300);
  EXPECT_EQ(c.engine.swapAtStart, pms::SwapAtStart::kNever);
  // These two belong to PmsConfig itself, not to its link or engine settings.
  EXPECT_EQ(c.nameKeepDays, 7);
  EXPECT_EQ(c.reconnectMs, 500);
}

// Each pair breaks one rule: 64 is not an accepted command, 63 needs a class and 33 is not one, 74
// takes no class, an extension needs its "=", a wake-up status needs a number before it. The three
// word options refuse unknown words. A maid rule needs a value, a minibar quantity of 0 is too
// small and an amount may not be negative.
TEST(PmsOptions, BadValues_AreRefusedWhenParsed) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--pms-check-in", "64"},
           {"--pms-check-in", "63"},
           {"--pms-check-in", "63:33"},
           {"--pms-check-out", "74:1"},
           {"--pms-extension", "101"},
           {"--pms-wakeup-status", "x=BY"},
           {"--pms-wakeup-answer", "later"},
           {"--pms-duration", "minutes"},
           {"--pms-swap-at-start", "always"},
           {"--pms-room-status", "002=maid"},
           {"--pms-room-status", "101=minibar:COLA:0"},
           {"--pms-room-status", "101=minibar:COLA:1:-5"},
       }) {
    // The message prints args[0] and args[1], so every row of the table needs both an option and a
    // value.
    EXPECT_THROW(Parsed(args), CLI::ParseError) << args[0] << " " << args[1];
  }
}

TEST(ParseCommandList, CodesAndTheirClass) {
  std::string problem;
  EXPECT_EQ(ParseCommandList("63:3,75", problem),
            (std::vector<pms::CommandTemplate>{{"63", "3"}, {"75", ""}}));
  // An empty text is a valid list of no commands: the result holds an empty vector, which is not
  // the same as the empty result of a refusal.
  EXPECT_EQ(ParseCommandList("", problem), std::vector<pms::CommandTemplate>{});
  // The comma at the end leaves a second, empty item after "75". That refuses the whole list,
  // valid part included, and the message quotes the item at fault, here "".
  EXPECT_FALSE(ParseCommandList("75,", problem));
  EXPECT_EQ(problem, "\"\": a command is 63:CLASS, 74 or 75");
}

TEST(ParseRoomStatusRule, MaidAndMinibarRules) {
  std::string problem;
  // Everything before "=" is the code, so the slash in "101/002" is part of it and does not
  // separate two codes.
  const auto maid = ParseRoomStatusRule("101/002=maid:3", problem);
  ASSERT_TRUE(maid) << problem;
  EXPECT_EQ(maid->code, "101/002");
  EXPECT_EQ(maid->kind, pms::RoomStatusRule::Kind::kMaid);
  EXPECT_EQ(maid->value, "3");
  const auto minibar = ParseRoomStatusRule("101=minibar:COLA", problem);
  ASSERT_TRUE(minibar);
  // Quantity and amount may be left out: the quantity is then 1 and the amount stays unset, not 0.
  // With both given, "102=minibar:BEER:2:450" reads as 2 and 450.
  EXPECT_EQ(minibar->quantity, 1);
  EXPECT_EQ(minibar->amount, std::nullopt);
  const auto priced = ParseRoomStatusRule("102=minibar:BEER:2:450", problem);
  ASSERT_TRUE(priced);
  EXPECT_EQ(priced->quantity, 2);
  EXPECT_EQ(priced->amount, 450);
  // Refused in turn: an empty code, a code without a rule, an empty maid value, an unknown kind, a
  // maid rule with one field too many, a minibar rule with one too many, and a quantity that is
  // not a number.
  for (const char* bad : {"=maid:3", "101", "101=maid:", "101=bar:X", "101=maid:3:4",
                          "101=minibar:COLA:1:2:3", "101=minibar:COLA:x"}) {
    EXPECT_FALSE(ParseRoomStatusRule(bad, problem)) << bad;
  }
}

}  // namespace
}  // namespace pbx::host
