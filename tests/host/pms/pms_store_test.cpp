// SPDX-License-Identifier: Apache-2.0
// The SQLite store against the library's store in memory: the same operations
// give the same rows, and what must survive a restart does.
#include "host/pms/pms_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "host/store/store.h"
#include "pms/memory_store.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

using pms::PostingState;
using pms::WakeupState;

// The seconds are not zero, so a store that kept only hours and minutes would read back a
// different time.
const pms::DateTime kAt{2024, 3, 10, 14, 5, 9};

// State, article and answer keep their defaults. The dialled number starts with zeros, which a
// store that kept it as a number would lose.
pms::Posting Call(const std::string& room, std::optional<std::int64_t> amount) {
  pms::Posting p;
  p.room = room;
  p.reservation = "R" + room;
  p.when = kAt;
  p.durationSeconds = 61;
  p.dialled = "0038512345";
  p.pulses = 4;
  p.amount = amount;
  return p;
}

// The operations take the interface, so one function drives both stores. It runs once for each,
// and must therefore keep nothing from one run to the next.
struct ContractCase {
  const char* name;
  std::function<void(pms::PmsStore&)> run;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ContractCase. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const ContractCase& c, std::ostream* out) {
  *out << c.name;
}

class SameAsMemory : public testing::TestWithParam<ContractCase> {};

// Every value of every row, read back through the interface, is what the
// memory store gives for the same calls.
TEST_P(SameAsMemory, RowsReadBackAlike) {
  // Each case gets a file of its own, so both stores start empty and the ids they give out can be
  // compared as well.
  test::TempDir dir;
  Store host(dir.File("host.db"));
  SqlitePmsStore sqlite(host.db());
  pms::MemoryStore memory;
  GetParam().run(sqlite);
  GetParam().run(memory);
  EXPECT_EQ(sqlite.Guests(), memory.Guests());
  EXPECT_EQ(sqlite.Wakeups(), memory.Wakeups());
  EXPECT_EQ(sqlite.Postings(), memory.Postings());
  EXPECT_EQ(sqlite.NextPosting(), memory.NextPosting());
  EXPECT_EQ(sqlite.Outbound(), memory.Outbound());
  EXPECT_EQ(sqlite.SwapDone(), memory.SwapDone());
}

INSTANTIATE_TEST_SUITE_P(
    PmsStore, SameAsMemory,
    testing::Values(ContractCase{"a guest put, changed and another removed",
                                 [](pms::PmsStore& s) {
                                   s.PutGuest({"101", "4711", "Horvat, Ana", "HR", kAt});
                                   s.PutGuest({"102", "4712", "", "", kAt});
                                   // A second put for the same room replaces the row instead of
                                   // adding one. Removing 999, which was never there, has to be
                                   // harmless in both stores.
                                   s.PutGuest({"101", "4711", "Horvat, Ana-Marija", "EN", kAt});
                                   s.RemoveGuest("102");
                                   s.RemoveGuest("999");
                                 }},
                    ContractCase{"wake-ups in every state, one updated, one removed",
                                 [](pms::PmsStore& s) {
                                   pms::Wakeup w;
                                   w.room = "101";
                                   w.at = kAt;
                                   w.date = "240310";
                                   w.time = "063000";
                                   const std::int64_t first = s.AddWakeup(w);
                                   w.state = WakeupState::kClearing;
                                   w.command = 17;
                                   w.clearing = true;
                                   w.clearDate = "240310";
                                   w.clearTime = "0630";
                                   s.AddWakeup(w);
                                   // w still carries the command and the clearing values set for
                                   // the second row, so this update writes those to the first row
                                   // too, along with the new state. Setting the id back is what
                                   // makes it address the first row.
                                   w.id = first;
                                   w.state = WakeupState::kSet;
                                   w.answered = true;
                                   s.UpdateWakeup(w);
                                   w.state = WakeupState::kSetting;
                                   // Only this third row is removed, which leaves two to compare.
                                   const std::int64_t gone = s.AddWakeup(w);
                                   s.RemoveWakeup(gone);
                                 }},
                    ContractCase{"postings: the next is the oldest queued or sent",
                                 [](pms::PmsStore& s) {
                                   pms::Posting posted = Call("101", 125);
                                   posted.id = s.AddPosting(posted);
                                   posted.state = PostingState::kPosted;
                                   posted.number = 1;
                                   posted.answer = "OK";
                                   s.UpdatePosting(posted);
                                   pms::Posting held = Call("102", std::nullopt);
                                   held.state = PostingState::kHeld;
                                   held.answer = "no guest in the room";
                                   s.AddPosting(held);
                                   // The oldest two are posted and held, so this one, sent but not
                                   // yet answered, is next, ahead of the newer minibar posting.
                                   // Its amount of 0 must also stay apart from the missing amounts
                                   // around it.
                                   pms::Posting sent = Call("103", 0);
                                   sent.id = s.AddPosting(sent);
                                   sent.state = PostingState::kSent;
                                   sent.number = 99999999;
                                   sent.tries = 2;
                                   s.UpdatePosting(sent);
                                   pms::Posting minibar = Call("104", std::nullopt);
                                   minibar.article = "COLA";
                                   minibar.quantity = 2;
                                   s.AddPosting(minibar);
                                 }},
                    ContractCase{"postings refused keep their answer; none left to send",
                                 [](pms::PmsStore& s) {
                                   pms::Posting refused = Call("101", 50);
                                   refused.id = s.AddPosting(refused);
                                   refused.state = PostingState::kRefused;
                                   refused.answer = "NG";
                                   // The text has a letter outside ASCII, so it also shows that
                                   // such text comes back unchanged.
                                   refused.answerText = "Gost nije pronađen";
                                   s.UpdatePosting(refused);
                                 }},
                    ContractCase{
                        "records for the PMS in the order added, one taken", [](pms::PmsStore& s) {
                          pms::Record wa{"WA", {{"RN", "101"}, {"DA", "240310"}, {"AS", "OK"}}};
                          const std::int64_t first = s.AddOutbound(wa);
                          s.AddOutbound({"RE", {{"RN", "102"}, {"RS", "2"}}});
                          s.AddOutbound({"RE", {{"RN", "103"}, {"RS", "3"}}});
                          // Taking the first record by its id leaves those for 102 and 103, still
                          // in that order.
                          s.RemoveOutbound(first);
                          s.SetSwapDone();
                        }}));

TEST(PmsStore, PostingNumbers_NeverRepeatAcrossRestarts_AndWrapAfterTheLast) {
  test::TempDir dir;
  std::set<std::uint32_t> seen;
  for (int run = 0; run < 3; ++run) {
    // The store lives only inside the loop body, so each round closes the file and opens it again,
    // like a restart.
    Store host(dir.File("host.db"));
    SqlitePmsStore store(host.db());
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(seen.insert(store.TakePostingNumber()).second);
  }
  // Three runs of five gave 15 different numbers with 15 the highest, so a restart skips none.
  EXPECT_EQ(*seen.rbegin(), 15u);
  Store host(dir.File("host.db"));
  // Moves the counter near its end instead of taking all the numbers before it. From 99999998 the
  // next is 99999999, the last one, and after that it starts again at 1, not 0.
  host.db().Exec("UPDATE pms_counter SET last = 99999998");
  SqlitePmsStore store(host.db());
  EXPECT_EQ(store.TakePostingNumber(), 99999999u);
  EXPECT_EQ(store.TakePostingNumber(), 1u);
}

// A number taken inside a transaction that is then rolled back would come again:
// the counter commits on its own, before the posting's write.
TEST(PmsStore, PostingNumber_IsCommittedBeforeItIsReturned) {
  test::TempDir dir;
  Store host(dir.File("host.db"));
  SqlitePmsStore store(host.db());
  const std::uint32_t first = store.TakePostingNumber();
  // A second connection to the same file sees only what the first has committed, so finding the
  // number here proves that the write was finished when the call returned.
  Store other(dir.File("host.db"));
  Statement last(other.db(), "SELECT last FROM pms_counter");
  ASSERT_TRUE(last.Step());
  EXPECT_EQ(last.Int(0), first);
}

TEST(PmsStore, Source_NamesTheRecordAPostingCameFrom) {
  test::TempDir dir;
  Store host(dir.File("host.db"));
  SqlitePmsStore store(host.db());
  // A source stays set for the postings that follow until it is changed, so it has to be cleared
  // before adding postings that come from no record.
  store.SetSource("call_records:7");
  store.AddPosting(Call("101", 10));
  store.SetSource(std::nullopt);
  store.AddPosting(Call("101", 10));
  store.AddPosting(Call("101", 10));  // postings without a source are never one
  EXPECT_TRUE(store.HasPostingFrom("call_records:7"));
  EXPECT_FALSE(store.HasPostingFrom("call_records:8"));
  store.SetSource("call_records:7");
  // The database itself refuses a second posting from the same source, so a repeat fails with an
  // error even if nobody asked HasPostingFrom first.
  EXPECT_THROW(store.AddPosting(Call("101", 10)), SqliteError);
}

TEST(PmsStore, ForgetNames_OnlyOfStaysOlderThanTheRetention) {
  test::TempDir dir;
  Store host(dir.File("host.db"));
  SqlitePmsStore store(host.db());
  store.PutGuest({"101", "1", "Old, Guest", "HR", {2024, 1, 1, 10, 0, 0}});
  store.PutGuest({"102", "2", "New, Guest", "EN", {2024, 3, 1, 10, 0, 0}});
  store.PutGuest({"103", "3", "", "", {2024, 1, 1, 10, 0, 0}});
  // Two stays are older than the limit, but 103 has no name to forget, so the count is 1: it tells
  // rows changed, not old stays.
  EXPECT_EQ(ForgetNames(host.db(), "2024-02-01T00:00:00"), 1);
  const std::vector<RoomGuest> rooms = RoomGuests(host.db());
  ASSERT_EQ(rooms.size(), 3u);
  EXPECT_EQ(rooms[0].name, "");
  EXPECT_EQ(rooms[0].since, "2024-01-01T10:00:00");  // the stay itself stays
  EXPECT_EQ(rooms[1].name, "New, Guest");
}

TEST(PmsStore, CountPostings_ByState) {
  test::TempDir dir;
  Store host(dir.File("host.db"));
  SqlitePmsStore store(host.db());
  // Refused appears twice and posted not at all, so the counts show both that rows add up and that
  // a state without rows gives 0. Queued and sent are counted apart here, while the status text
  // joins them.
  for (const PostingState state :
       {PostingState::kQueued, PostingState::kSent, PostingState::kRefused, PostingState::kRefused,
        PostingState::kHeld}) {
    pms::Posting p = Call("101", 1);
    p.state = state;
    store.AddPosting(p);
  }
  const PostingCounts c = CountPostings(host.db());
  EXPECT_EQ(c.queued, 1);
  EXPECT_EQ(c.sent, 1);
  EXPECT_EQ(c.posted, 0);
  EXPECT_EQ(c.refused, 2);
  EXPECT_EQ(c.held, 1);
}

}  // namespace
}  // namespace pbx::host
