// SPDX-License-Identifier: Apache-2.0
// The engine's rules, with the in-memory store and command queue and a sink that
// records what would go to the PMS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "pms/engine.h"
#include "pms/memory_store.h"

namespace pbx::pms {
namespace {

class FakeSink : public RecordSink {
 public:
  std::uint64_t Send(const Record& record) override {
    sent.push_back(record);
    return ++tag;
  }
  bool Wants(const std::string& type) override { return !refused.count(type); }
  std::vector<Record> Of(const std::string& type) const {
    std::vector<Record> of;
    for (const Record& record : sent) {
      if (record.type == type) of.push_back(record);
    }
    return of;
  }
  std::vector<Record> sent;
  std::set<std::string> refused;
  std::uint64_t tag = 0;
};

class EngineTest : public testing::Test {
 protected:
  EngineTest() { Restart(); }
  // A new engine on the same store: pbxhost restarted.
  void Restart() {
    engine = std::make_unique<Engine>(settings, store, commands, sink);
    store.SetSwapDone();  // no swap unless a test asks for one
  }
  void Alive() { engine->LinkAlive(now); }
  void Take(const std::string& text) { engine->OnRecord(*Parse(text).record, now); }
  void At(int hour, int minute) {
    now.local.hour = hour;
    now.local.minute = minute;
    now.ms = (hour * 60 + minute) * 60'000LL;
  }
  void Later(int seconds) {
    now.ms += seconds * 1000LL;
    now.local = FromSeconds(SecondsOf(now.local) + seconds);
    engine->Pump(now);
  }
  // Every queued WA and RE handed to the link and taken by it.
  std::vector<Record> Flush() {
    engine->Pump(now);
    for (std::uint64_t t = 1; t <= sink.tag; ++t)
      engine->Delivered(t);
    return sink.sent;
  }
  std::vector<std::string> Codes() {
    std::vector<std::string> codes;
    for (const auto& [id, command] : commands.queued)
      codes.push_back(command.code + " " + command.extension);
    return codes;
  }
  void Call(const std::string& extension, int hour, int minute, std::int64_t amount = 125) {
    engine->Call(CallData{extension, {2024, 3, 10, hour, minute, 0}, 65, "0038512345", 2, amount},
                 now);
  }
  void Finish(const std::string& code, bool ok = true) {
    for (const auto& [id, command] : commands.queued) {
      if (command.code == code && !finished.count(id)) {
        finished.insert(id);
        engine->CommandFinished(id, ok, now);
        return;
      }
    }
    FAIL() << "no command " << code;
  }
  bool HasEvent(EngineEvent::Kind kind) {
    for (const EngineEvent& event : engine->TakeEvents()) {
      if (event.kind == kind) return true;
    }
    return false;
  }

  EngineSettings settings;
  MemoryStore store;
  MemoryCommands commands;
  FakeSink sink;
  std::unique_ptr<Engine> engine;
  Instant now{12 * 3600'000LL, DateTime{2024, 3, 10, 12, 0, 0}};
  std::set<std::int64_t> finished;
};

using Strings = std::vector<std::string>;

TEST_F(EngineTest, CheckInOpensThePhoneAndKeepsTheGuestInUtf8) {
  Alive();
  Take("GI|RN101|G#4711|GNM\x81ller|GLDE|");  // 0x81 is ü in CP850
  EXPECT_EQ(Codes(), (Strings{"63 101", "75 101"}));
  EXPECT_EQ(commands.queued[0].second.classValue, "3");
  const auto guest = store.Guest("101");
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->name, "M\xC3\xBCller");
  EXPECT_EQ(guest->language, "DE");
  EXPECT_EQ(guest->reservation, "4711");
}

TEST_F(EngineTest, CheckOutClosesThePhoneAndForgetsTheGuest) {
  Alive();
  Take("GI|RN101|G#4711|");
  Take("GO|RN101|G#9999|");  // another reservation's check-out: the room stays open
  EXPECT_TRUE(store.Guest("101"));
  Take("GO|RN101|G#4711|");
  EXPECT_FALSE(store.Guest("101"));
  EXPECT_EQ(Codes(), (Strings{"63 101", "75 101", "74 101", "75 101"}));
}

TEST_F(EngineTest, CheckInAndOutCommandsComeFromTheSettings) {
  settings.checkIn = {{"63", "2"}};
  settings.checkOut = {{"63", "0"}, {"75", ""}};
  settings.extensions = {{"101", "2101"}};
  Restart();
  Alive();
  Take("GI|RN101|G#1|");
  Take("GO|RN101|");
  EXPECT_EQ(Codes(), (Strings{"63 2101", "63 2101", "75 2101"}));
  EXPECT_EQ(commands.queued[1].second.classValue, "0");
}

TEST_F(EngineTest, AMoveClosesTheOldRoomOpensTheNewAndTakesTheWakeupAlong) {
  Alive();
  Take("GI|RN101|G#4711|GNAna|");
  Take("WR|RN101|DA240311|TI063000|");
  Finish("64");
  commands.queued.clear();
  Take("GC|RN102|RO101|");
  EXPECT_FALSE(store.Guest("101"));
  ASSERT_TRUE(store.Guest("102"));
  EXPECT_EQ(store.Guest("102")->reservation, "4711");
  EXPECT_EQ(store.Guest("102")->name, "Ana");
  EXPECT_EQ(Codes(), (Strings{"65 101", "74 101", "75 101", "63 102", "75 102", "64 102"}));
  ASSERT_EQ(store.Wakeups().size(), 1u);
  EXPECT_EQ(store.Wakeups()[0].room, "102");
}

TEST_F(EngineTest, ANameChangeIsStoredWithoutCommands) {
  Alive();
  Take("GI|RN101|G#4711|GNAna|GLHR|");
  commands.queued.clear();
  Take("GC|RN101|GNAna Marija|");
  EXPECT_EQ(store.Guest("101")->name, "Ana Marija");
  EXPECT_EQ(store.Guest("101")->language, "HR");
  EXPECT_TRUE(commands.queued.empty());
}

TEST_F(EngineTest, PostingsGoOneAtATimeEachWaitingForItsAnswer) {
  Alive();
  Take("GI|RN101|G#4711|");
  Call("101", 12, 5);
  Call("101", 12, 6);
  ASSERT_EQ(sink.Of("PS").size(), 1u);
  const Record first = sink.Of("PS")[0];
  EXPECT_EQ(first.Value("P#"), "1");
  EXPECT_EQ(first.Value("TA"), "125");
  EXPECT_EQ(first.Value("DU"), "65");
  EXPECT_EQ(first.Value("G#"), "4711");
  Later(600);  // no answer: nothing more goes, however long
  EXPECT_EQ(sink.Of("PS").size(), 1u);
  EXPECT_TRUE(HasEvent(EngineEvent::Kind::kWaiting));
  Take("PA|RN101|P#00000002|ASOK|");  // not the outstanding posting's
  EXPECT_EQ(sink.Of("PS").size(), 1u);
  Take("PA|RN101|P#00000001|ASOK|");
  ASSERT_EQ(sink.Of("PS").size(), 2u);
  EXPECT_EQ(sink.Of("PS")[1].Value("P#"), "2");
  EXPECT_EQ(store.Postings()[0].state, PostingState::kPosted);
}

TEST_F(EngineTest, APaWithoutAnswerStatusIsIgnored) {
  Alive();
  Take("GI|RN101|G#4711|");
  Call("101", 12, 5);
  Take("PA|RN101|P#1|");
  EXPECT_TRUE(HasEvent(EngineEvent::Kind::kIgnored));
  EXPECT_EQ(store.Postings()[0].state, PostingState::kSent);
  Take("PA|RN101|ASOK|");  // no P#: named by its room
  EXPECT_EQ(store.Postings()[0].state, PostingState::kPosted);
}

TEST_F(EngineTest, PostingNumbersNeverRepeatAcrossARestart) {
  Alive();
  Take("GI|RN101|G#4711|");
  Call("101", 12, 5);
  Take("PA|P#1|ASOK|");
  Call("101", 12, 6);  // sent as P# 2, then pbxhost stops before the answer
  engine->LinkDown();
  Restart();
  Alive();
  // The unanswered posting goes again with its own number; the next one is new.
  ASSERT_EQ(sink.Of("PS").size(), 3u);
  EXPECT_EQ(sink.Of("PS")[2].Value("P#"), "2");
  Take("PA|P#2|ASOK|");
  Call("101", 12, 7);
  EXPECT_EQ(sink.Of("PS")[3].Value("P#"), "3");
  EXPECT_EQ(store.Postings()[1].tries, 2);
}

TEST_F(EngineTest, PostingNumbersWrapToOneAfterTheLast) {
  store.SetLastPostingNumber(99999999);
  Alive();
  Take("GI|RN101|G#4711|");
  Call("101", 12, 5);
  EXPECT_EQ(sink.Of("PS")[0].Value("P#"), "1");
}

class Refusal : public EngineTest, public testing::WithParamInterface<const char*> {};

TEST_P(Refusal, IsKeptWithItsTextAndNeverSentAgain) {
  Alive();
  Take("GI|RN101|G#4711|");
  Call("101", 12, 5);
  Take(std::string("PA|P#1|AS") + GetParam() + "|CTno post for Mr Horvat|");
  // The event (operator log, journal) says the answer; the PMS's text, which may name the
  // guest, stays with the posting.
  int refused = 0;
  for (const EngineEvent& event : engine->TakeEvents()) {
    if (event.kind != EngineEvent::Kind::kRefused) continue;
    ++refused;
    EXPECT_THAT(event.text, testing::HasSubstr(GetParam()));
    EXPECT_THAT(event.text, testing::Not(testing::HasSubstr("Horvat")));
  }
  EXPECT_EQ(refused, 1);
  engine->LinkDown();
  Restart();
  Alive();
  Later(3600);
  EXPECT_EQ(sink.Of("PS").size(), 1u);
  ASSERT_EQ(store.Postings().size(), 1u);
  EXPECT_EQ(store.Postings()[0].state, PostingState::kRefused);
  EXPECT_EQ(store.Postings()[0].answer, GetParam());
  EXPECT_EQ(store.Postings()[0].answerText, "no post for Mr Horvat");
}

INSTANTIATE_TEST_SUITE_P(Codes, Refusal, testing::Values("NG", "NP", "CO", "NA", "UR"));

TEST_F(EngineTest, ARetryAnswerSendsTheSamePostingAgainAfterTheDelay) {
  Alive();
  Take("GI|RN101|G#4711|");
  Call("101", 12, 5);
  Take("PA|P#1|ASRY|");
  Later(59);
  EXPECT_EQ(sink.Of("PS").size(), 1u);
  Later(1);
  ASSERT_EQ(sink.Of("PS").size(), 2u);
  EXPECT_EQ(sink.Of("PS")[1].Value("P#"), "1");
  Take("PA|P#1|ASOK|");
  EXPECT_EQ(store.Postings()[0].state, PostingState::kPosted);
}

TEST_F(EngineTest, CallsOutsideAStayAreHeldNotPosted) {
  Alive();
  Call("101", 11, 0);  // no guest yet
  At(12, 0);
  Take("GI|RN101|G#4711|");
  Call("101", 11, 59);  // made before the check-in, reported after it
  Take("GO|RN101|");
  Call("101", 12, 30);  // after the check-out
  EXPECT_TRUE(sink.Of("PS").empty());
  ASSERT_EQ(store.Postings().size(), 3u);
  for (const Posting& posting : store.Postings())
    EXPECT_EQ(posting.state, PostingState::kHeld);
  EXPECT_EQ(store.Postings()[1].answer, "made before the guest's check-in");
}

TEST_F(EngineTest, NothingGoesWhileTheLinkIsDownAndAllInOrderWhenItIsBack) {
  Take("GI|RN101|G#4711|");
  for (int minute = 0; minute < 5; ++minute)
    Call("101", 12, minute);
  EXPECT_TRUE(sink.sent.empty());
  Alive();
  for (int number = 1; number <= 5; ++number) {
    ASSERT_EQ(sink.Of("PS").size(), static_cast<std::size_t>(number));
    EXPECT_EQ(sink.Of("PS").back().Value("TI"), "120" + std::to_string(number - 1) + "00");
    Take("PA|P#" + std::to_string(number) + "|ASOK|");
  }
}

struct WakeupCase {
  const char* name;
  WakeupAnswer mode;
  bool confirmOk;
  int status;  // -1: no result
  const char* answer;
};
void PrintTo(const WakeupCase& c, std::ostream* out) {
  *out << c.name;
}
class WakeupAnswers : public EngineTest, public testing::WithParamInterface<WakeupCase> {};

TEST_P(WakeupAnswers, EachWrGetsExactlyOneWa) {
  const WakeupCase& c = GetParam();
  settings.wakeupAnswer = c.mode;
  settings.wakeupStatus = {{3, "OK"}, {5, "BY"}};
  Restart();
  Alive();
  Take("GI|RN101|G#4711|");
  Take("WR|RN101|DA240311|TI0630|");
  Finish("64", c.confirmOk);
  if (c.status >= 0) {
    engine->WakeupResult("101", c.status, now);
    engine->WakeupResult("101", c.status, now);  // a second report of the same call
  }
  const auto was = Flush();
  std::vector<Record> answers;
  std::copy_if(was.begin(), was.end(), std::back_inserter(answers),
               [](const Record& r) { return r.type == "WA"; });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Value("AS"), c.answer);
  EXPECT_EQ(answers[0].Value("TI"), "0630");  // as sent
  EXPECT_EQ(answers[0].Value("DA"), "240311");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WakeupAnswers,
    testing::Values(WakeupCase{"ResultAnswered", WakeupAnswer::kOnResult, true, 3, "OK"},
                    WakeupCase{"ResultBusy", WakeupAnswer::kOnResult, true, 5, "BY"},
                    WakeupCase{"ResultOther", WakeupAnswer::kOnResult, true, 0, "NR"},
                    WakeupCase{"ResultRefused", WakeupAnswer::kOnResult, false, -1, "UR"},
                    WakeupCase{"SetConfirmed", WakeupAnswer::kOnSet, true, 0, "OK"},
                    WakeupCase{"SetRefused", WakeupAnswer::kOnSet, false, -1, "UR"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, AWakeupInThePastIsRefusedAndOneAfterADayWaits) {
  Alive();
  Take("WR|RN101|DA240310|TI1100|");  // an hour ago
  Take("WR|RN102|DA240312|TI0630|");  // two days ahead
  EXPECT_TRUE(commands.queued.empty());
  const auto was = Flush();
  ASSERT_EQ(was.size(), 1u);
  EXPECT_EQ(was[0].Value("AS"), "UR");
  Later(24 * 3600);  // now the day before
  EXPECT_EQ(Codes(), Strings{"64 102"});
}

TEST_F(EngineTest, AClearCancelsAtTheExchangeAndIsAnswered) {
  Alive();
  Take("WR|RN101|DA240311|TI063000|");
  Finish("64");
  Take("WC|RN101|DA240311|TI063000|");
  Finish("65");
  engine->WakeupResult("101", 3, now);  // too late: nothing more is answered
  const auto was = Flush();
  ASSERT_EQ(was.size(), 1u);
  EXPECT_EQ(was[0].type, "WA");
  EXPECT_EQ(was[0].Value("AS"), "OK");
  EXPECT_TRUE(store.Wakeups().empty());
}

TEST_F(EngineTest, ACheckOutDropsPendingWakeupsWithDe) {
  Alive();
  Take("GI|RN101|G#4711|");
  Take("WR|RN101|DA240311|TI063000|");
  Finish("64");
  Take("GO|RN101|");
  const auto was = Flush();
  ASSERT_EQ(was.size(), 1u);
  EXPECT_EQ(was[0].Value("AS"), "DE");
  EXPECT_EQ(Codes(), (Strings{"63 101", "75 101", "64 101", "65 101", "74 101", "75 101"}));
}

TEST_F(EngineTest, SwapAsksOnceOnAFreshStoreAndAppliesTheHouse) {
  store = MemoryStore();  // never swapped
  engine = std::make_unique<Engine>(settings, store, commands, sink);
  store.PutGuest({"105", "1", "", "", now.local});  // left from before: not in the swap
  Take("GI|RN101|G#1|");                            // an ordinary check-in before the link
  commands.queued.clear();
  Alive();
  ASSERT_EQ(sink.Of("DR").size(), 1u);
  Call("101", 12, 30);
  EXPECT_TRUE(sink.Of("PS").empty());  // nothing business-related during the swap
  Take("DS|");
  Take("GI|RN101|G#1|SF|");
  Take("GI|RN102|G#2|GNNovak|SF|");
  Take("DE|");
  EXPECT_EQ(Codes(), (Strings{"74 105", "75 105", "63 102", "75 102"}));
  EXPECT_TRUE(store.Guest("101") && store.Guest("102"));
  EXPECT_FALSE(store.Guest("105"));
  EXPECT_TRUE(store.SwapDone());
  EXPECT_EQ(sink.Of("PS").size(), 1u);  // the call goes once the swap is over
  engine->LinkDown();
  Alive();
  EXPECT_EQ(sink.Of("DR").size(), 1u);  // never again after a plain restart
  engine->RequestSwap(now);
  EXPECT_EQ(sink.Of("DR").size(), 2u);  // but on demand
}

TEST_F(EngineTest, UnknownRecordsAreIgnoredNotRefused) {
  Alive();
  Take("XL|RN101|MI1|");
  EXPECT_TRUE(HasEvent(EngineEvent::Kind::kIgnored));
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_TRUE(commands.queued.empty());
}

TEST_F(EngineTest, RoomStatusCodesBecomeMaidStatusOrMinibarPostings) {
  settings.roomStatus = {{"101", RoomStatusRule::Kind::kMaid, "1", 1, {}},
                         {"201/002", RoomStatusRule::Kind::kMinibar, "COLA", 2, 300}};
  Restart();
  Alive();
  Take("GI|RN101|G#4711|");
  engine->RoomStatus("101", "101", "", now);
  engine->RoomStatus("101", "201", "002", now);
  engine->RoomStatus("101", "999", "", now);
  const auto was = Flush();
  ASSERT_EQ(sink.Of("RE").size(), 1u);
  EXPECT_EQ(sink.Of("RE")[0].Value("RS"), "1");
  ASSERT_EQ(sink.Of("PS").size(), 1u);
  EXPECT_EQ(sink.Of("PS")[0].Value("MA"), "COLA");
  EXPECT_EQ(sink.Of("PS")[0].Value("M#"), "2");
  EXPECT_EQ(sink.Of("PS")[0].Value("TA"), "300");
  EXPECT_EQ(sink.Of("PS")[0].Value("PT"), "M");
}

TEST_F(EngineTest, OutboundRecordsStayUntilTheLinkTookThem) {
  Alive();
  Take("WR|RN101|DA240310|TI0100|");  // refused: a WA waits
  engine->Pump(now);
  ASSERT_EQ(sink.Of("WA").size(), 1u);
  engine->LinkDown();  // not delivered
  Alive();
  EXPECT_EQ(sink.Of("WA").size(), 2u);
  Flush();
  engine->LinkDown();
  Alive();
  EXPECT_EQ(sink.Of("WA").size(), 2u);
}

}  // namespace
}  // namespace pbx::pms
