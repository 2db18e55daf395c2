// SPDX-License-Identifier: Apache-2.0
#include "host/store/store.h"

#include <gtest/gtest.h>

#include <memory>

#include "old_schema.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

std::int64_t UserVersion(Database& db) {
  Statement s(db, "PRAGMA user_version");
  return s.Step() ? s.Int(0) : -1;
}

TEST(Store, Open_NewFile_CreatesTheSchemaAtItsVersion) {
  test::TempDir dir;
  Store store(dir.File("new.db"));
  EXPECT_EQ(UserVersion(store.db()), kSchemaVersion);
  const Counts c = store.CountRows();
  EXPECT_EQ(c.calls + c.pending + c.logLines, 0);
}

TEST(Store, Open_ExistingFile_KeepsItsRows) {
  test::TempDir dir;
  {
    Store store(dir.File("kept.db"));
    store.Queue({"74", "215", {}, {}, {}}, kNow);
    store.Add(CallRow{"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"},
              kNow);
  }
  Store again(dir.File("kept.db"));
  EXPECT_EQ(again.Requests().size(), 1u);
  ASSERT_EQ(again.Calls(std::nullopt).size(), 1u);
  EXPECT_EQ(again.Calls(std::nullopt)[0].call.durationSeconds, 125);
}

void MakeVersion1(const std::string& path) {
  Database db(path);
  test::MakeVersion1(db);
}

TEST(Store, Open_Version1File_KeepsItsRowsAndCountsCopiesFromThen) {
  test::TempDir dir;
  const CallRow call{"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"};
  {
    Store store(dir.File("v1.db"));
    store.Add(call, kNow);
    store.Add(RoomStatusRow{"21", "2024-03-10T11:00:00", std::nullopt, "205", "002", "000"}, kNow);
  }
  MakeVersion1(dir.File("v1.db"));
  Store again(dir.File("v1.db"));
  EXPECT_EQ(UserVersion(again.db()), kSchemaVersion);
  ASSERT_EQ(again.Calls(std::nullopt).size(), 1u);
  EXPECT_EQ(again.Calls(std::nullopt)[0].copies, 1);
  EXPECT_EQ(again.CountRows().roomStatus, 1);
  EXPECT_TRUE(again.Add(call, kNow));  // the line's last record is not known from then
  EXPECT_FALSE(again.Add(call, kNow));
  EXPECT_EQ(again.Calls(std::nullopt)[1].copies, 2);
}

TEST(Store, Open_FileFromANewerVersion_IsRefused) {
  test::TempDir dir;
  {
    Database db(dir.File("newer.db"));
    db.Exec("PRAGMA user_version = 99");
  }
  EXPECT_THROW(Store(dir.File("newer.db")), SqliteError);
}

TEST(Store, AddCall_InvalidDateTimesAndDuration_AreStoredAsNull) {
  Store store(":memory:");
  store.Add(CallRow{std::nullopt, std::nullopt, std::nullopt, "101", 0, ""}, kNow);
  const std::vector<StoredCall> calls = store.Calls(std::nullopt);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call.start, std::nullopt);
  EXPECT_EQ(calls[0].call.callDate, std::nullopt);
  EXPECT_EQ(calls[0].call.durationSeconds, std::nullopt);
  EXPECT_EQ(calls[0].receivedAt, "2024-03-10T12:00:00");
}

// Every record kind as the store takes it, with what the driver reads of its own
// clock ("now") given, so that a sending again can carry another reading of it.
struct Kind {
  const char* name;
  bool (*add)(Store& store, const std::string& now);
  std::int64_t (*rows)(const Counts& c);
};

const Kind kKinds[] = {
    {"call",
     [](Store& s, const std::string&) {
       return s.Add(CallRow{"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"},
                    kNow);
     },
     [](const Counts& c) { return c.calls; }},
    {"call without its times",
     [](Store& s, const std::string&) {
       return s.Add(CallRow{std::nullopt, std::nullopt, std::nullopt, "101", 0, "92"}, kNow);
     },
     [](const Counts& c) { return c.calls; }},
    {"wake-up result and its event",
     [](Store& s, const std::string& now) {
       return s.Add(WakeupRow{"29", now, now, "101", "2024-03-10T06:30:00", "B0"},
                    EventRow{"wakeup", "101", now, "B0"}, kNow);
     },
     [](const Counts& c) { return c.wakeups + c.events; }},
    {"room status",
     [](Store& s, const std::string&) {
       return s.Add(
           RoomStatusRow{"21", "2024-03-10T11:00:00", "2024-03-10T11:00:00", "205", "002", "000"},
           kNow);
     },
     [](const Counts& c) { return c.roomStatus; }},
    {"alarm acknowledgement",
     [](Store& s, const std::string&) {
       return s.Add(AlarmAckRow{"23", "2024-03-10T11:00:00", "2024-03-10T11:00:00", "205"}, kNow);
     },
     [](const Counts& c) { return c.alarmAcks; }},
    {"alarm and its event",
     [](Store& s, const std::string& now) {
       return s.Add(AlarmRow{"22", now, "2024-03-10T11:05:00", "205", "A1"},
                    EventRow{"alarm", "205", "2024-03-10T11:05:00", "A1"}, kNow);
     },
     [](const Counts& c) { return c.alarms + c.events; }},
    {"alarm without an event",
     [](Store& s, const std::string& now) {
       return s.Add(AlarmRow{"22", now, "2024-03-10T11:05:00", "205", "A3"}, std::nullopt, kNow);
     },
     [](const Counts& c) { return c.alarms; }},
    {"class report",
     [](Store& s, const std::string& now) {
       return s.Add(ClassRow{"13", now, "205", "3"}, kNow);
     },
     [](const Counts& c) { return c.classReports; }},
};

// Another record of the exchange's, stored between two identical ones: a class
// report, or a room status between two class reports.
bool AddOther(Store& store, const Kind& kind) {
  if (std::string_view(kind.name) == "class report")
    return store.Add(RoomStatusRow{"21", "2024-03-10T11:30:00", {}, "310", "100", "000"}, kNow);
  return store.Add(ClassRow{"13", "2024-03-10T12:00:03", "310", "2"}, kNow);
}

// The exchange holds a record until it is acknowledged, so only the last record
// stored from the line can come again: a copy is identical to it (whatever the
// driver read of its own clock), also through a restart of pbxhost; an identical
// record after another one is a new record, however alike.
TEST(Store, Add_CopyRule_EveryKindInEveryCase) {
  const std::string now = "2024-03-10T12:00:00";
  const std::string later = "2024-03-10T12:00:07";
  struct Case {
    const char* name;
    bool restart;  // a new process (Store) between the two
    bool other;    // another record stored between the two
    bool copy;
  };
  const Case kCases[] = {
      {"sent again after a lost ACK", false, false, true},
      {"sent again after pbxhost was killed before its ACK", true, false, true},
      {"identical, after another record", false, true, false},
      {"identical, after a restart and another record", true, true, false},
  };
  for (const Kind& kind : kKinds) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      test::TempDir dir;
      auto store = std::make_unique<Store>(dir.File("copies.db"));
      ASSERT_TRUE(kind.add(*store, now));
      const std::int64_t rows = kind.rows(store->CountRows());
      if (c.restart) store = std::make_unique<Store>(dir.File("copies.db"));
      if (c.other) {
        ASSERT_TRUE(AddOther(*store, kind));
      }
      EXPECT_EQ(kind.add(*store, later), !c.copy);
      const Counts after = store->CountRows();
      EXPECT_EQ(kind.rows(after), c.copy ? rows : 2 * rows);
      EXPECT_EQ(after.copies, c.copy ? 1 : 0);
    }
  }
}

// What decides is what the exchange sent; the confirmations of queued commands are
// the driver's own: never a copy, and no record's copy is hidden by one.
TEST(Store, Add_CopyRule_OnlyTheExchangesFieldsAndOnlyItsRecordsCount) {
  Store store(":memory:");
  const CallRow call{"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"};
  const auto changed = [&](void (*change)(CallRow&)) {
    CallRow row = call;
    change(row);
    return row;
  };
  ASSERT_TRUE(store.Add(call, kNow));
  for (const CallRow& other : {changed([](CallRow& r) { r.start = "2024-03-10T11:59:00"; }),
                               changed([](CallRow& r) { r.callDate.reset(); }),
                               changed([](CallRow& r) { r.durationSeconds = 126; }),
                               changed([](CallRow& r) { r.extension = "102"; }),
                               changed([](CallRow& r) { r.meterPulses = 4; }),
                               changed([](CallRow& r) { r.calledNumber = "4812346"; })}) {
    EXPECT_TRUE(store.Add(other, kNow));
    EXPECT_TRUE(store.Add(call, kNow));  // the first again: after another record, new
  }
  const WakeupRow confirmation{"14", {}, "2024-03-11T00:00:00", "101", "2024-03-11T00:00:00", ""};
  EXPECT_TRUE(store.Add(confirmation, kNow));
  EXPECT_TRUE(store.Add(confirmation, kNow));
  EXPECT_FALSE(store.Add(call, kNow));  // the exchange's last record is still the call
  EXPECT_EQ(store.CountRows().copies, 1);
}

// Each line has its own last record: two exchanges on one database.
TEST(Store, Add_CopyRule_ALineOfItsOwnPerPortNumber) {
  test::TempDir dir;
  Store one(dir.File("two.db"));
  Store two(dir.File("two.db"));
  two.UseLine(2);
  const CallRow call{"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"};
  EXPECT_TRUE(one.Add(call, kNow));
  EXPECT_TRUE(two.Add(call, kNow));
  EXPECT_FALSE(two.Add(call, kNow));
  EXPECT_FALSE(one.Add(call, kNow));
  EXPECT_EQ(one.CountRows().calls, 2);
}

// A record's copy reaches the centre: its row goes into the outbox again, with
// its count; a row of another table does not.
TEST(Store, Add_ACopyWhileForwarding_SendsItsRowAgainWithTheCount) {
  Store store(":memory:");
  store.KeepOutbox(true);
  const CallRow call{"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"};
  ASSERT_TRUE(store.Add(call, kNow));
  const std::vector<OutboxEntry> first = store.OutboxAfter(0, 10);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].row["copies"], 1);
  ASSERT_FALSE(store.Add(call, kNow));
  const std::vector<OutboxEntry> again = store.OutboxAfter(0, 10);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GT(again[0].seq, first[0].seq);
  EXPECT_EQ(again[0].row["copies"], 2);
}

TEST(Store, TakeOldestPending_EmptyQueue_IsLookedAtAgainOnlyOnceTheFileChanged) {
  test::TempDir dir;
  Store link(dir.File("q.db"));
  Store command(dir.File("q.db"), StoreOpen::kExisting);
  EXPECT_EQ(link.TakeOldestPending(kNow), std::nullopt);
  {
    // Another process holds the write lock: an unchanged empty queue does not wait
    // for it (the lock would cost the busy time-out and then an error).
    Transaction held(command.db());
    EXPECT_EQ(link.TakeOldestPending(kNow), std::nullopt);
  }
  const std::int64_t queued = command.Queue({"74", "215", {}, {}, {}}, kNow);
  const auto taken = link.TakeOldestPending(kNow);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, queued);
  EXPECT_EQ(link.TakeOldestPending(kNow), std::nullopt);
  // Its own queuing and requeuing count as changes too.
  const std::int64_t own = link.Queue({"75", "215", {}, {}, {}}, kNow);
  EXPECT_EQ(link.TakeOldestPending(kNow)->id, own);
  EXPECT_EQ(link.TakeOldestPending(kNow), std::nullopt);
  link.Requeue(queued);
  EXPECT_EQ(link.TakeOldestPending(kNow)->id, queued);
}

// The link's store takes an empty queue as empty for a while: another process's
// command waits that much longer, its own goes at once.
TEST(Store, TakeOldestPending_CheckQueueEvery_AnotherProcessWaitsItsOwnGoesAtOnce) {
  test::TempDir dir;
  Store link(dir.File("q.db"));
  Store command(dir.File("q.db"), StoreOpen::kExisting);
  link.CheckQueueEvery(std::chrono::hours(1));
  EXPECT_EQ(link.TakeOldestPending(kNow), std::nullopt);
  command.Queue({"74", "215", {}, {}, {}}, kNow);
  EXPECT_EQ(link.TakeOldestPending(kNow), std::nullopt);
  const std::int64_t own = link.Queue({"75", "215", {}, {}, {}}, kNow);
  const auto first = link.TakeOldestPending(kNow);
  ASSERT_TRUE(first);
  EXPECT_NE(first->id, own);  // the older one, now that the queue was looked at
  link.CheckQueueEvery(std::chrono::milliseconds(0));
  EXPECT_EQ(link.TakeOldestPending(kNow)->id, own);
}

TEST(Store, PendingCount_CountsOnlyPendingCommands) {
  Store store(":memory:");
  store.Queue({"74", "215", {}, {}, {}}, kNow);
  store.Queue({"75", "215", {}, {}, {}}, kNow);
  ASSERT_TRUE(store.TakeOldestPending(kNow));
  EXPECT_EQ(store.PendingCount(), 1);
  EXPECT_EQ(store.PendingCount(), store.CountRows().pending);
}

TEST(Store, Calls_Since_KeepsCallsThatStartedAtOrAfterIt) {
  Store store(":memory:");
  for (const char* start : {"2024-03-09T23:59:00", "2024-03-10T00:00:00", "2024-03-10T08:15:00"})
    store.Add(CallRow{std::nullopt, start, 60, "101", 1, "123456"}, kNow);
  const std::vector<StoredCall> calls = store.Calls("2024-03-10T00:00:00");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call.start, "2024-03-10T00:00:00");
  EXPECT_EQ(calls[1].call.start, "2024-03-10T08:15:00");
}

// A file made before the charges (at version 1, or at 2 with a step of its own)
// gets its charge table and keeps what it had.
TEST(Store, Open_OlderSchema_AddsTheChargesAndKeepsTheCalls) {
  // A file of version 2: everything but the charges (a version-1 file goes
  // through step 2 first, see Open_Version1File_KeepsItsRowsAndCountsCopiesFromThen).
  for (const int version : {2}) {
    SCOPED_TRACE(version);
    test::TempDir dir;
    {
      Store store(dir.File("old.db"));
      store.Add(CallRow{std::nullopt, "2024-03-10T11:58:00", 60, "101", 1, "4812345"}, kNow);
      test::MakeVersion2(store.db());
      store.db().Exec("CREATE TABLE step_two (x INTEGER);");
      const std::string set = "PRAGMA user_version = " + std::to_string(version);
      store.db().Exec(set.c_str());
    }
    Store again(dir.File("old.db"));
    EXPECT_EQ(UserVersion(again.db()), kSchemaVersion);
    again.Add(CallRow{std::nullopt, "2024-03-10T12:00:00", 60, "101", 1, "4812345"},
              Charge{12, "EUR", "v1", "prefix 48"}, kNow);
    const std::vector<StoredCall> calls = again.Calls(std::nullopt);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].charge.has_value());
    ASSERT_TRUE(calls[1].charge.has_value());
    EXPECT_EQ(calls[1].charge->cents, 12);
    Statement kept(again.db(), "SELECT count(*) FROM step_two");
    EXPECT_TRUE(kept.Step());
  }
}

TEST(Store, AddCall_WithACharge_ReadsItBackRatedOrNot) {
  Store store(":memory:");
  store.Add(CallRow{std::nullopt, "2024-03-10T08:00:00", 60, "101", 1, "4812345"},
            Charge{319, "EUR", "2024-03", "prefix 48"}, kNow);
  store.Add(CallRow{std::nullopt, "2024-03-10T09:00:00", 60, "101", 1, "99"},
            Charge{std::nullopt, "EUR", "2024-03", "no rule"}, kNow);
  const std::vector<StoredCall> calls = store.Calls(std::nullopt);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].charge && calls[1].charge);
  EXPECT_EQ(calls[0].charge->cents, 319);
  EXPECT_EQ(calls[0].charge->currency, "EUR");
  EXPECT_EQ(calls[0].charge->tariffVersion, "2024-03");
  EXPECT_EQ(calls[0].charge->rule, "prefix 48");
  EXPECT_EQ(calls[1].charge->cents, std::nullopt);
  EXPECT_EQ(calls[1].charge->rule, "no rule");
}

TEST(Store, Calls_Filter_TakesOneRoomAndOneStay) {
  Store store(":memory:");
  const std::vector<std::pair<const char*, const char*>> rows = {{"101", "2024-03-09T23:59:00"},
                                                                 {"101", "2024-03-10T00:00:00"},
                                                                 {"102", "2024-03-10T10:00:00"},
                                                                 {"101", "2024-03-11T23:59:00"},
                                                                 {"101", "2024-03-12T00:00:00"}};
  for (const auto& [extension, start] : rows)
    store.Add(CallRow{std::nullopt, start, 60, extension, 1, "4812345"}, kNow);
  struct Case {
    CallFilter filter;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {{}, {1, 2, 3, 4, 5}},
      {{std::nullopt, std::nullopt, "101", std::nullopt}, {1, 2, 4, 5}},
      {{"2024-03-10T00:00:00", "2024-03-11T23:59:59", "101", std::nullopt}, {2, 4}},
      {{std::nullopt, "2024-03-10T00:00:00", std::nullopt, std::nullopt}, {1, 2}},
      {{"2024-03-10T00:00:00", std::nullopt, "103", std::nullopt}, {}},
      {{std::nullopt, std::nullopt, "101", 2}, {4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> ids;
    for (const StoredCall& call : store.Calls(c.filter))
      ids.push_back(call.id);
    EXPECT_EQ(ids, c.ids) << c.filter.since.value_or("-") << " " << c.filter.until.value_or("-")
                          << " " << c.filter.extension.value_or("-");
  }
}

TEST(Store, Queue_FailingInsert_LeavesNothingBehind) {
  // FAIL, unlike ABORT, keeps what the statement did before it failed (the row,
  // the outbox's entry): only the transaction around the command takes it back.
  for (const char* how : {"ABORT", "FAIL"}) {
    SCOPED_TRACE(how);
    Store store(":memory:");
    store.KeepOutbox(true);
    store.db().Exec((std::string("CREATE TRIGGER refuse AFTER INSERT ON requests WHEN "
                                 "NEW.extension = '666' BEGIN SELECT RAISE(") +
                     how + ", 'refused'); END")
                        .c_str());
    store.Queue({"74", "215", {}, {}, {}}, kNow);
    EXPECT_THROW(store.Queue({"74", "666", {}, {}, {}}, kNow), SqliteError);
    EXPECT_EQ(store.Requests().size(), 1u);
    EXPECT_EQ(store.OutboxAfter(0, 10).size(), 1u);
    // The failed transaction is gone: the connection takes the next one.
    store.Queue({"75", "215", {}, {}, {}}, kNow);
    EXPECT_EQ(store.Requests().size(), 2u);
  }
}

TEST(Store, Timeline_WakeupConfirmation_ShowsTheTimeItsCommandAskedFor) {
  Store store(":memory:");
  store.Queue({"64", "101", {}, "2024-03-11", "06:30"}, kNow);
  store.Queue({"64", "102", {}, "2024-03-11", "07:15"}, kNow);
  const CivilTime later{2024, 3, 10, 12, 0, 5};
  store.Add(WakeupRow{"14", "2024-03-10T12:00:05", "2024-03-11T00:00:00", "101",
                      "2024-03-11T00:00:00", ""},
            later);
  store.Add(WakeupRow{"14", "2024-03-10T12:00:05", "2024-03-12T00:00:00", "101",
                      "2024-03-12T00:00:00", ""},
            later);  // no command for that day
  std::vector<std::string> wakeups;
  for (const TimelineEntry& e : store.Timeline())
    if (e.table == "wake-up") wakeups.push_back(e.details);
  EXPECT_EQ(wakeups,
            (std::vector<std::string>{"set for 2024-03-11T00:00:00, asked for 06:30 (kind 14)",
                                      "set for 2024-03-12T00:00:00 (kind 14)"}));
}

}  // namespace
}  // namespace pbx::host
