// SPDX-License-Identifier: Apache-2.0
// The store's outbox to the chain's centre: an entry per new row in commit order,
// none for a copy, the results of commands once, the step from version 3 with its
// history, and the centre's commands queued once.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/store/store.h"
#include "old_schema.h"
#include "temp_dir.h"
#include "time_zone.h"

namespace pbx::host {
namespace {

// Drives a real store, in memory or in a temporary file, and reads its outbox back to see which
// rows would go to the centre and in what order. Rows enter through the store's own calls, and
// Entries reduces the outbox to pairs of table and row id for comparison. The tests on older files
// build a current store, strip it with the MakeVersion helpers, close it and open it again, since
// opening is what brings the schema up to date. Times are passed in, so the expected stamps are
// fixed.
constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};
const CallRow kCall{"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"};

// (table, row id) of every entry, in seq order.
std::vector<std::pair<std::string, std::int64_t>> Entries(Store& store) {
  // Reads from seq 0 with room for 1000 entries, far more than a test here makes, so the list is
  // the whole outbox.
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const OutboxEntry& e : store.OutboxAfter(0, 1000))
    out.emplace_back(e.table, e.rowId);
  return out;
}

using Rows = std::vector<std::pair<std::string, std::int64_t>>;

TEST(Outbox, EveryNewRow_OneEntryInCommitOrderAcrossTables_OneForARecordAndItsCopy) {
  Store store(":memory:");
  store.Add(kCall, kNow);
  // False means the row was already there. The record keeps a single entry, so call_records
  // appears once in the list below.
  EXPECT_FALSE(store.Add(kCall, kNow));  // the exchange sent it again
  store.Add(RoomStatusRow{"21", "2024-03-10T11:00:00", std::nullopt, "205", "002", "000"}, kNow);
  store.AddLinkState(true, kNow);
  const std::int64_t request = store.Queue({"74", "215", {}, {}, {}}, kNow);
  store.Add(WakeupRow{"28", std::nullopt, std::nullopt, "101", "2024-03-10T06:30:00", "0"}, kNow);
  store.Add(AlarmRow{"31", std::nullopt, "2024-03-10T11:00:00", "101", "1"}, kNow);
  store.Add(AlarmAckRow{"32", "2024-03-10T11:01:00", std::nullopt, "101"}, kNow);
  store.Add(ClassRow{"40", std::nullopt, "101", "3"}, kNow);
  store.Add(EventRow{"alarm", "101", "2024-03-10T11:00:00", "7"}, kNow);
  store.AddLog(std::nullopt, "the operator log stays on the site");
  // Nine calls that made a new row give nine entries, in the order of the calls and not grouped by
  // table. The ids are mostly 1 because each table counts its own rows. AddLog leaves no trace
  // here.
  EXPECT_EQ(Entries(store), (Rows{{"call_records", 1},
                                  {"room_status", 1},
                                  {"link_states", 1},
                                  {"requests", request},
                                  {"wakeups", 1},
                                  {"alarms", 1},
                                  {"alarm_acks", 1},
                                  {"class_reports", 1},
                                  {"events", 1}}));
  const std::vector<OutboxEntry> all = store.OutboxAfter(0, 1000);
  for (std::size_t i = 1; i < all.size(); ++i)
    EXPECT_LT(all[i - 1].seq, all[i].seq);
  // OutboxAfter excludes the seq it is given: all[2] is the link state, so the next entry is the
  // request.
  EXPECT_EQ(store.OutboxAfter(all[2].seq, 2).front().table, "requests");
  EXPECT_EQ(store.CountOutbox().entries, 9);
  EXPECT_EQ(store.CountOutbox().unpublished, 9);
}

TEST(Outbox, PublishedThenConfirmed_LeavesTheOutbox_AndASeqIsNeverGivenAgain) {
  Store store(":memory:");
  store.Add(kCall, kNow);
  const std::int64_t first = store.OutboxAfter(0, 1).at(0).seq;
  // Publishing only stamps the entry; it stays in the outbox until a confirmation deletes it, so
  // it can still be read by OutboxAfter.
  store.MarkPublished({first}, "2024-03-10T11:00:00.000Z");
  EXPECT_EQ(store.CountOutbox().unpublished, 0);
  EXPECT_EQ(store.OutboxAfter(0, 1).at(0).publishedAt, "2024-03-10T11:00:00.000Z");
  // Row 99 has no entry. It is passed over without an error and is not counted, hence 1.
  EXPECT_EQ(store.DeleteConfirmed({{"call_records", 1}, {"call_records", 99}}), 1);
  EXPECT_EQ(store.CountOutbox().entries, 0);
  // The outbox is empty, and the next entry still comes after the last one taken.
  store.Add(CallRow{std::nullopt, "2024-03-10T11:59:00", 5, "102", 1, "1"}, kNow);
  // The table is empty at this point, so a seq taken from the highest one present would start
  // over. Readers that continue after a remembered seq would then miss the new entry.
  EXPECT_GT(store.OutboxAfter(0, 1).at(0).seq, first);
}

TEST(Outbox, ARowDeletedBeforeItWasForwarded_TakesItsEntryWithIt) {
  Store store(":memory:");
  store.Add(kCall, kNow);
  // The probe must leave nothing to forward: the call's entry is the only one afterwards.
  store.ProbeWrite();
  EXPECT_EQ(Entries(store), (Rows{{"call_records", 1}}));
}

TEST(Outbox, RowRead_ColumnsByNameWithoutId_ACallWithItsCharge) {
  Store store(":memory:");
  store.Add(kCall, Charge{120, "EUR", "2024-03", "local"}, kNow);
  store.Add(CallRow{std::nullopt, "2024-03-10T11:59:00", std::nullopt, "102", 0, "9"}, kNow);
  const std::vector<OutboxEntry> e = store.OutboxAfter(0, 10);
  ASSERT_EQ(e.size(), 2u);
  // The whole object is compared, so an extra column, the row's id included, would fail here. The
  // charge is nested under the call, not sent as an entry of its own.
  EXPECT_EQ(e[0].row, nlohmann::json::parse(R"({"received_at":"2024-03-10T12:00:00",
      "call_date":"2024-03-10T00:00:00","start":"2024-03-10T11:58:00","duration_s":125,
      "extension":"101","meter_pulses":3,"called_number":"4812345","copies":1,
      "charge":{"amount_cents":120,"currency":"EUR","tariff_version":"2024-03","rule":"local"}})"));
  // Absent values are null, not left out. The entries are const, so operator[] cannot add a
  // missing key and these columns have to exist in the row.
  EXPECT_TRUE(e[1].row["charge"].is_null());
  EXPECT_TRUE(e[1].row["call_date"].is_null());
  EXPECT_TRUE(e[1].row["duration_s"].is_null());
}

// Three requests get ids 1, 2 and 3 and end in three ways: done, failed and unconfirmed. Whatever
// is reported after the first end must not add or change a result.
TEST(Outbox, ACommandsEnd_OneResultRowOnDoneFailedOrUnconfirmed_WithItsCodeAndCentralId) {
  Store store(":memory:");
  const std::int64_t done = store.Queue({"74", "215", {}, {}, {}}, kNow);
  ASSERT_EQ(store.QueueCentral({"75", "216", {}, {}, {}}, "c-1", kNow), CentralQueued::kNew);
  // QueueCentral returns no row id, so it is worked out: the request queued right after `done` has
  // the next number.
  const std::int64_t failed = done + 1;
  const std::int64_t left = store.Queue({"74", "217", {}, {}, {}}, kNow);
  // Takes request 1, the oldest, and makes it sent before it is marked done.
  store.TakeOldestPending(kNow);
  store.SetRetries(done, 2);
  store.MarkDone(done, kNow);
  store.MarkDone(done, kNow);  // the driver says it again: no second result
  store.MarkFailed(failed, "0002", kNow);
  store.MarkDone(failed, kNow);  // the request's end after its failure
  // Request 2 has already failed and is no longer pending, so the next one handed out is 3.
  ASSERT_EQ(store.TakeOldestPending(kNow)->id, left);
  // Only request 3 is still in the state sent, so one is settled, as unconfirmed. The MarkDone
  // after it comes too late for the result.
  EXPECT_EQ(store.SettleSent(kNow), 1);  // a run ended while it waited
  store.MarkDone(left, kNow);
  Statement results(store.db(),
                    "SELECT request_id, central_id, state, result_code, at FROM command_results "
                    "ORDER BY id");
  std::vector<std::string> seen;
  while (results.Step()) {
    seen.push_back(std::to_string(results.Int(0)) + " " + results.OptionalText(1).value_or("-") +
                   " " + results.Text(2) + " " + results.OptionalText(3).value_or("-") + " " +
                   results.Text(4));
  }
  // The fields are request id, central id, state, code and time, with a dash for null. Only the
  // failure has a code, and only the centre's command has a central id.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 - done - 2024-03-10T12:00:00",
                                            "2 c-1 failed 0002 2024-03-10T12:00:00",
                                            "3 - unconfirmed - 2024-03-10T12:00:00"}));
  const Rows entries = Entries(store);
  // Result row 1 belongs to request 1, which was marked done twice; it must have exactly one
  // entry.
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       std::pair<std::string, std::int64_t>("command_results", 1)),
            1);
  EXPECT_EQ(entries.back(), (std::pair<std::string, std::int64_t>("command_results", 3)));
}

TEST(Outbox, CentralCommand_QueuedOnceByItsId_ItsRowCarriesTheId) {
  Store store(":memory:");
  const NewRequest wake{"64", "101", std::nullopt, "2024-03-11", "06:30"};
  EXPECT_FALSE(store.CentralKnown("5b0c-1"));
  EXPECT_EQ(store.QueueCentral(wake, "5b0c-1", kNow), CentralQueued::kNew);
  // The central id alone decides: the same wish under another id, as in the next line, is a new
  // request.
  EXPECT_EQ(store.QueueCentral(wake, "5b0c-1", kNow), CentralQueued::kDuplicate);
  EXPECT_EQ(store.QueueCentral(wake, "5b0c-2", kNow), CentralQueued::kNew);
  store.Queue(wake, kNow);  // the site's own: no central id, as many as asked
  store.Queue(wake, kNow);
  EXPECT_TRUE(store.CentralKnown("5b0c-1"));
  // Two from the centre, the repeat not counted, and two of the site's own, which are never merged
  // although they are alike.
  EXPECT_EQ(store.Requests().size(), 4u);
  const std::vector<OutboxEntry> e = store.OutboxAfter(0, 10);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].row["central_id"], "5b0c-1");
  EXPECT_EQ(e[0].row["wakeup_time"], "06:30");
  EXPECT_TRUE(e[3].row["central_id"].is_null());
  // The queue hands it out like any other.
  const auto taken = store.TakeOldestPending(kNow);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->request.code, "64");
}

TEST(Outbox, StepFromVersion3_ForwardsTheHistoryInTheOrderItCame) {
  // Row times are stored as local time, and the step turns them into UTC. The zone has to be set
  // before the file is opened again and stay set until the test ends.
  const test::TimeZone zagreb("CET-1CEST,M3.5.0,M10.5.0/3");
  test::TempDir dir;
  const std::string path = dir.File("v3.db");
  {
    Store store(path);
    // The seconds are out of step with the order of the calls on purpose: the call is stored first
    // with second 5, the room status second with second 1. Sorting by insertion or by table would
    // give another list than the one expected.
    store.Add(kCall, CivilTime{2024, 3, 10, 12, 0, 5});
    store.Add(RoomStatusRow{"21", "2024-03-10T11:00:00", std::nullopt, "205", "002", "000"},
              CivilTime{2024, 3, 10, 12, 0, 1});
    const std::int64_t id =
        store.Queue({"74", "215", {}, {}, {}}, CivilTime{2024, 3, 10, 12, 0, 3});
    store.TakeOldestPending(kNow);
    store.MarkFailed(id, "0001", CivilTime{2024, 3, 10, 12, 0, 9});
    store.AddLinkState(true, CivilTime{2024, 3, 10, 12, 0, 7});
    // Takes away the outbox, its triggers and the results, then the block closes the file so that
    // the next Store finds a version 3 file.
    test::MakeVersion3(store.db());
  }
  Store again(path);
  Statement version(again.db(), "PRAGMA user_version");
  ASSERT_TRUE(version.Step());
  EXPECT_EQ(version.Int(0), kSchemaVersion);
  // Sorted by time: seconds 1, 3, 5, 7 and 9. The last is the request's result, made anew from its
  // failed state and its finishing time, since the results table was dropped.
  EXPECT_EQ(Entries(again), (Rows{{"room_status", 1},
                                  {"requests", 1},
                                  {"call_records", 1},
                                  {"link_states", 1},
                                  {"command_results", 1}}));
  const std::vector<OutboxEntry> e = again.OutboxAfter(0, 10);
  EXPECT_EQ(e[4].row["state"], "failed");
  EXPECT_EQ(e[4].row["result_code"], "0001");
  EXPECT_TRUE(e[1].row["central_id"].is_null());
  // committed_at: when the row came (12:00:01 in Zagreb), in UTC with milliseconds.
  EXPECT_EQ(e[0].committedAt, "2024-03-10T11:00:01.000Z");
  EXPECT_EQ(e[2].committedAt, "2024-03-10T11:00:05.000Z");
  // From then on, by the triggers.
  again.Add(AlarmAckRow{"32", "2024-03-10T11:01:00", std::nullopt, "101"}, kNow);
  EXPECT_EQ(Entries(again).back(), (std::pair<std::string, std::int64_t>("alarm_acks", 1)));
}

TEST(Outbox, ForwardState_SavedAndReadBack) {
  Store store(":memory:");
  EXPECT_FALSE(store.LoadForwardState());
  store.SaveForwardState(
      {"zagreb-1", "mqtt://127.0.0.1:1883", true, false, "2024-03-10T12:00:00", {}});
  // The second save replaces the first; reading back gives the later time and hubOnline.
  store.SaveForwardState(
      {"zagreb-1", "mqtt://127.0.0.1:1883", true, true, "2024-03-10T12:00:05", {}});
  const auto state = store.LoadForwardState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->connected && state->hubOnline);
  EXPECT_EQ(state->at, "2024-03-10T12:00:05");
}

// Without a forward target the outbox is not kept; turned on again, it takes the
// whole history in the order it came, and every new row from then on.
TEST(Outbox, KeptOnlyWhileForwarding_OffEmptiesIt_OnAgainTakesTheHistoryInOrder) {
  Store store(":memory:");
  store.KeepOutbox(false);
  // Stored while the outbox is off, with the later time first, so that turning it on must sort by
  // time: the link state of second 1 comes before the call of second 5.
  store.Add(kCall, CivilTime{2024, 3, 10, 12, 0, 5});
  store.AddLinkState(true, CivilTime{2024, 3, 10, 12, 0, 1});
  EXPECT_EQ(store.CountOutbox().entries, 0);
  store.KeepOutbox(true);
  EXPECT_EQ(Entries(store), (Rows{{"link_states", 1}, {"call_records", 1}}));
  store.KeepOutbox(true);  // already kept: nothing twice
  store.Add(AlarmAckRow{"23", "2024-03-10T11:01:00", std::nullopt, "101"}, kNow);
  EXPECT_EQ(Entries(store), (Rows{{"link_states", 1}, {"call_records", 1}, {"alarm_acks", 1}}));
  // Turning it off also discards entries not yet published; the rows themselves stay, which is
  // what lets the history be taken again.
  store.KeepOutbox(false);
  EXPECT_EQ(store.CountOutbox().entries, 0);
  store.Add(AlarmAckRow{"23", "2024-03-10T11:02:00", std::nullopt, "101"}, kNow);
  EXPECT_EQ(store.CountOutbox().entries, 0);
}

// A file of version 4 keeps its commands, their results and its outbox, and gets
// its identity; the new state works through the old rows' trigger.
TEST(Outbox, StepFromVersion4_KeepsCommandsResultsAndOutbox_GivesTheDatabaseItsId) {
  test::TempDir dir;
  const std::string path = dir.File("v4.db");
  std::int64_t done = 0;
  std::int64_t left = 0;
  {
    Store store(path);
    done = store.Queue({"74", "215", {}, {}, {}}, kNow);
    left = store.Queue({"75", "216", {}, {}, {}}, kNow);
    store.TakeOldestPending(kNow);
    store.MarkDone(done, kNow);
    // Leaves the second request in the state sent when the file closes, as if the program had
    // stopped while waiting for the exchange.
    store.TakeOldestPending(kNow);
    store.Add(kCall, kNow);
    test::MakeVersion4(store.db());
  }
  // Counted through a plain Database, because opening a Store would already raise the version. The
  // lambda closes that connection before the Store opens the file.
  const std::size_t entries = [&] {
    Database db(path);
    Statement count(db, "SELECT count(*) FROM outbox");
    count.Step();
    return static_cast<std::size_t>(count.Int(0));
  }();
  Store again(path);
  EXPECT_EQ(SchemaVersion(again.db()), kSchemaVersion);
  EXPECT_EQ(again.Request(done)->state, kStateDone);
  EXPECT_EQ(again.Request(left)->state, kStateSent);
  // The step neither loses entries nor adds the history a second time.
  EXPECT_EQ(Entries(again).size(), entries);
  const std::string id = again.DatabaseId();
  EXPECT_EQ(id.size(), 36u);
  // A UUID has 36 characters in groups of 8-4-4-4-12; index 14 is the first of the third group,
  // where the UUID version stands, here 4 for a random one.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(again.SettleSent(kNow), 1);
  EXPECT_EQ(again.Request(left)->state, kStateUnconfirmed);
  // Result 1 was the request done before the step, so the newly settled one gets row 2 and comes
  // last.
  EXPECT_EQ(Entries(again).back(), (std::pair<std::string, std::int64_t>("command_results", 2)));
  const std::vector<OutboxEntry> last = again.OutboxAfter(0, 100);
  EXPECT_EQ(last.back().row["state"], "unconfirmed");
  // Two files, two identities.
  EXPECT_NE(Store(dir.File("other.db")).DatabaseId(), id);
}

}  // namespace
}  // namespace pbx::host
