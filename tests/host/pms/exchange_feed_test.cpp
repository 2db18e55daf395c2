// SPDX-License-Identifier: Apache-2.0
// The exchange's records, as the link stored them, reach the PMS engine once
// each: from the first start of the PMS link on, copies not again, and not again
// after a restart that came between a posting and the feed's own note of it.
#include "host/pms/exchange_feed.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/store/store.h"
#include "pms/memory_store.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

// The same moment in the two forms the calls take: kNow goes to the link's Add, kInstant to the
// feed. Both are fixed, so no result here depends on the real clock.
constexpr CivilTime kNow{2024, 3, 10, 15, 0, 0};
const pms::Instant kInstant{1000, {2024, 3, 10, 15, 0, 0}};

// Says yes to whatever name it is asked about and drops what it is sent, so a test that wants to
// see outgoing records has to look at the store's outbound rows.
class NoSink : public pms::RecordSink {
 public:
  std::uint64_t Send(const pms::Record&) override { return 0; }
  bool Wants(const std::string&) override { return true; }
};

// The fixed values come back in the postings: 75 as the duration, 3 as the pulses and the second
// time, 14:10:00, as the posting's time. The first time, midnight, is not the one used there.
CallRow CallFrom(const std::string& extension, const char* number) {
  return {"2024-03-10T00:00:00", "2024-03-10T14:10:00", 75, extension, 3, number};
}

Charge Cents(std::int64_t cents) {
  return {cents, "EUR", "T1", "pulses"};
}

// The link's store and the PMS thread's, over one file; a guest in 101 since noon.
class Feed : public testing::Test {
 protected:
  Feed() : link(dir.File("host.db")) { Open(); }

  // The PMS thread's side, opened again as after a restart.
  void Open() {
    // Torn down from the users to what they use: engine and feed were built over *pmsStore, and
    // pmsStore over the database of store. The assignment to store creates the new Store before it
    // destroys the old one, so by then nothing may still refer to the old database.
    engine.reset();
    feed.reset();
    pmsStore.reset();
    store = std::make_unique<Store>(dir.File("host.db"));
    pmsStore = std::make_unique<SqlitePmsStore>(store->db());
    pms::EngineSettings settings;
    // A room status row finds its rule by its fifth field: "101" books two COLA for 300 in all,
    // "002" sends maid status 2. In the minibar test the room and the code are both "101", which
    // is easy to mix up.
    settings.roomStatus = {{"101", pms::RoomStatusRule::Kind::kMinibar, "COLA", 2, 300},
                           {"002", pms::RoomStatusRule::Kind::kMaid, "2", 1, std::nullopt}};
    engine = std::make_unique<pms::Engine>(settings, *pmsStore, commands, sink);
    feed = std::make_unique<ExchangeFeed>(store->db(), *pmsStore);
  }
  // Writes the stay straight into the store, without going through the engine. The reservation is
  // "R" plus the room, so 101 gives R101, and arrival at 12:00 puts the 14:10 calls inside the
  // stay.
  void CheckIn(const std::string& room) {
    pmsStore->PutGuest({room, "R" + room, "", "", {2024, 3, 10, 12, 0, 0}});
  }
  std::vector<pms::Posting> Postings() { return pmsStore->Postings(); }

  // Members are destroyed in reverse order, so the directory has to stay first: it then outlives
  // every store that has a file open in it.
  test::TempDir dir;
  Store link;
  std::unique_ptr<Store> store;
  std::unique_ptr<SqlitePmsStore> pmsStore;
  pms::MemoryCommands commands;
  NoSink sink;
  std::unique_ptr<pms::Engine> engine;
  std::unique_ptr<ExchangeFeed> feed;
};

TEST_F(Feed, CallsBeforeTheFirstStartAreNotThePms_LaterOnesArePostedOnceWithTheirCharge) {
  ASSERT_TRUE(link.Add(CallFrom("101", "111"), Cents(40), kNow));
  // Begin sets the starting point after the row for 111. That call's time also lies within the
  // stay checked in next, so it is the starting point alone that keeps it out.
  feed->Begin();
  CheckIn("101");
  EXPECT_EQ(feed->Feed(*engine, kInstant), 0);
  ASSERT_TRUE(link.Add(CallFrom("101", "222"), Cents(125), kNow));
  ASSERT_FALSE(link.Add(CallFrom("101", "222"), Cents(125), kNow));   // a copy: counted only
  ASSERT_TRUE(link.Add(CallFrom("101", "333"), std::nullopt, kNow));  // no tariff
  // Two rows are new, 222 and 333; the refused copy added none. The second pass finds nothing, as
  // the first moved the cursors on.
  EXPECT_EQ(feed->Feed(*engine, kInstant), 2);
  EXPECT_EQ(feed->Feed(*engine, kInstant), 0);
  const std::vector<pms::Posting> postings = Postings();
  ASSERT_EQ(postings.size(), 2u);
  EXPECT_EQ(postings[0].dialled, "222");
  EXPECT_EQ(postings[0].amount, 125);
  EXPECT_EQ(postings[0].durationSeconds, 75);
  EXPECT_EQ(postings[0].pulses, 3);
  EXPECT_EQ(postings[0].when, (pms::DateTime{2024, 3, 10, 14, 10, 0}));
  EXPECT_EQ(postings[0].reservation, "R101");
  // A call without a tariff is still posted, with no amount rather than an amount of zero.
  EXPECT_EQ(postings[1].amount, std::nullopt);
}

TEST_F(Feed, ARestartBeforeTheFeedNotedARecord_PostsItOnce) {
  feed->Begin();
  CheckIn("101");
  ASSERT_TRUE(link.Add(CallFrom("101", "222"), Cents(125), kNow));
  ASSERT_TRUE(link.Add(
      RoomStatusRow{"21", "2024-03-10T14:00:00", std::nullopt, "101", "101", "000"}, kNow));
  EXPECT_EQ(feed->Feed(*engine, kInstant), 2);
  // As if the process ended after the postings' writes and before the cursors'.
  store->db().Exec("UPDATE pms_meta SET calls_fed = 0, room_status_fed = 0");
  Open();
  feed->Begin();  // a later start keeps the cursors it finds
  // The result counts rows read, not postings made: both rows are read again and counted, yet the
  // store still holds two postings below.
  EXPECT_EQ(feed->Feed(*engine, kInstant), 2);
  const std::vector<pms::Posting> postings = Postings();
  ASSERT_EQ(postings.size(), 2u);
  EXPECT_EQ(postings[1].article, "COLA");
  EXPECT_EQ(postings[1].quantity, 2);
  EXPECT_EQ(postings[1].amount, 300);
}

TEST_F(Feed, ACallOutsideAStayIsKeptHeld_NotPosted) {
  feed->Begin();
  // Nobody was checked in to 102, so there is no stay to charge. The call still becomes a row, in
  // state held, and so is not lost.
  ASSERT_TRUE(link.Add(CallFrom("102", "444"), Cents(10), kNow));
  feed->Feed(*engine, kInstant);
  const std::vector<pms::Posting> postings = Postings();
  ASSERT_EQ(postings.size(), 1u);
  EXPECT_EQ(postings[0].state, pms::PostingState::kHeld);
}

TEST_F(Feed, MoreRowsThanOnePassTakes_TheNextPassReadsOn) {
  feed->Begin();
  CheckIn("101");
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(link.Add(CallFrom("101", std::to_string(100 + i).c_str()), Cents(1), kNow));
  // The third argument limits the rows of one pass. Five rows at two a pass come out as 2, 2 and
  // 1, so each pass has to go on from where the last one stopped.
  EXPECT_EQ(feed->Feed(*engine, kInstant, 2), 2);
  EXPECT_EQ(feed->Feed(*engine, kInstant, 2), 2);  // nothing new was written meanwhile
  EXPECT_EQ(feed->Feed(*engine, kInstant, 2), 1);
  EXPECT_EQ(Postings().size(), 5u);
}

TEST_F(Feed, MaidStatusGoesOut_WakeUpConfirmationsAreLeftToTheirCommands) {
  feed->Begin();
  ASSERT_TRUE(link.Add(
      RoomStatusRow{"21", "2024-03-10T14:00:00", std::nullopt, "101", "002", "000"}, kNow));
  ASSERT_TRUE(link.Add(
      WakeupRow{"14", "2024-03-10T14:00:00", std::nullopt, "101", std::nullopt, ""}, kNow));
  // Both rows count as read, but only the maid status makes an outbound record. The wake-up row
  // passes without one, and without the event text checked below.
  EXPECT_EQ(feed->Feed(*engine, kInstant), 2);
  const auto outbound = pmsStore->Outbound();
  ASSERT_EQ(outbound.size(), 1u);
  EXPECT_EQ(outbound[0].second.Value("RS"), "2");
  const std::vector<pms::EngineEvent> events = engine->TakeEvents();
  for (const pms::EngineEvent& e : events)
    EXPECT_NE(e.text, "a wake-up result the PMS did not ask for");
}

// Kind 28 gives 3 whatever the code says. Kind 29 takes the number after "B", so "B12" gives 12,
// and falls back to 0 when the code is empty, has no number or starts with another letter. Other
// kinds have no status at all, which differs from status 0.
TEST(WakeupStatusOf, ReadsTheStatusFromTheKindAndTheEventCode) {
  struct Case {
    const char* kind;
    const char* code;
    std::optional<int> status;
  };
  for (const Case& c :
       {Case{"28", "", 3}, Case{"28", "B3", 3}, Case{"29", "B0", 0}, Case{"29", "B4", 4},
        Case{"29", "B12", 12}, Case{"29", "", 0}, Case{"29", "Bx", 0}, Case{"29", "X4", 0},
        Case{"14", "B3", std::nullopt}, Case{"15", "", std::nullopt}}) {
    EXPECT_EQ(WakeupStatusOf(c.kind, c.code), c.status) << c.kind << " " << c.code;
  }
}

}  // namespace
}  // namespace pbx::host
