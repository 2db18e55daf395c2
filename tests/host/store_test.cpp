// SPDX-License-Identifier: Apache-2.0
#include "store.h"

#include <gtest/gtest.h>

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

// A file of schema version 1: the rows of a version-2 file without what version 2
// added.
void MakeVersion1(const std::string& path) {
  Database db(path);
  test::MakeVersion3(db);
  db.Exec("PRAGMA user_version = 1; DROP TABLE heartbeat;");
  for (const char* table : {"call_records", "wakeups", "room_status", "alarm_acks", "alarms",
                            "class_reports", "events"}) {
    const std::string index = std::string("DROP INDEX IF EXISTS ") + table + "_by_extension";
    const std::string column = std::string("ALTER TABLE ") + table + " DROP COLUMN copies";
    db.Exec(index.c_str());
    db.Exec(column.c_str());
  }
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
  EXPECT_FALSE(again.Add(call, kNow));
  EXPECT_EQ(again.Calls(std::nullopt)[0].copies, 2);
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

struct CopyCase {
  const char* name;
  CallRow second;
  CivilTime at;
  bool stored;  // a row of its own
};

CallRow Changed(CallRow row, void (*change)(CallRow&)) {
  change(row);
  return row;
}

TEST(Store, AddCall_SameContentWithinADay_IsStoredOnceAndCounted) {
  const CallRow first{"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"};
  const CopyCase kCases[] = {
      {"the same", first, kNow, false},
      {"the same, 23:59:59 later", first, {2024, 3, 11, 11, 59, 59}, false},
      {"the same, a day and a second later", first, {2024, 3, 11, 12, 0, 1}, true},
      {"another start", Changed(first, [](CallRow& r) { r.start = "2024-03-10T11:59:00"; }), kNow,
       true},
      {"another day", Changed(first, [](CallRow& r) { r.callDate = "2024-03-11T00:00:00"; }), kNow,
       true},
      {"another duration", Changed(first, [](CallRow& r) { r.durationSeconds = 126; }), kNow, true},
      {"no duration", Changed(first, [](CallRow& r) { r.durationSeconds.reset(); }), kNow, true},
      {"another extension", Changed(first, [](CallRow& r) { r.extension = "102"; }), kNow, true},
      {"other pulses", Changed(first, [](CallRow& r) { r.meterPulses = 4; }), kNow, true},
      {"another number", Changed(first, [](CallRow& r) { r.calledNumber = "4812346"; }), kNow,
       true},
  };
  for (const CopyCase& c : kCases) {
    Store store(":memory:");
    EXPECT_TRUE(store.Add(first, kNow)) << c.name;
    EXPECT_EQ(store.Add(c.second, c.at), c.stored) << c.name;
    const std::vector<StoredCall> calls = store.Calls(std::nullopt);
    ASSERT_EQ(calls.size(), c.stored ? 2u : 1u) << c.name;
    EXPECT_EQ(calls[0].copies, c.stored ? 1 : 2) << c.name;
    EXPECT_EQ(store.CountRows().copies, c.stored ? 0 : 1) << c.name;
  }
}

TEST(Store, AddCall_NoStartTime_HasNoKeyAndIsAlwaysStored) {
  Store store(":memory:");
  const CallRow noStart{std::nullopt, std::nullopt, 10, "101", 0, "92"};
  EXPECT_TRUE(store.Add(noStart, kNow));
  EXPECT_TRUE(store.Add(noStart, kNow));
  EXPECT_EQ(store.CountRows().calls, 2);
}

TEST(Store, AddOtherKinds_ACopyIsKnownByWhatTheExchangeSentNotByTheDriversNow) {
  Store store(":memory:");
  // The same record twice, the second decoded a few seconds later: the driver's
  // "now" fields differ, the exchange's do not.
  const auto copy = [&store](const auto& first, const auto& second) {
    const bool stored = store.Add(first, kNow);
    return stored && !store.Add(second, kNow);
  };
  const std::optional<std::string> at = "2024-03-10T11:00:00";
  const std::optional<std::string> now = "2024-03-10T12:00:00";
  const std::optional<std::string> later = "2024-03-10T12:00:07";
  EXPECT_TRUE(copy(WakeupRow{"28", now, now, "101", at, "B3"},
                   WakeupRow{"28", later, later, "101", at, "B3"}));
  EXPECT_TRUE(copy(RoomStatusRow{"21", at, at, "205", "002", "000"},
                   RoomStatusRow{"21", at, at, "205", "002", "000"}));
  EXPECT_TRUE(copy(AlarmAckRow{"23", at, at, "205"}, AlarmAckRow{"23", at, at, "205"}));
  EXPECT_TRUE(copy(AlarmRow{"22", now, at, "205", "A1"}, AlarmRow{"22", later, at, "205", "A1"}));
  EXPECT_TRUE(copy(EventRow{"alarm", "205", at, "A1"}, EventRow{"alarm", "205", at, "A1"}));
  const Counts copies = store.CountRows();
  EXPECT_EQ(copies.copies, 5);
  EXPECT_EQ(copies.wakeups + copies.roomStatus + copies.alarmAcks + copies.alarms + copies.events,
            5);

  // No key: another status, another alarm time, a record without its time, and
  // what carries no time of the exchange's at all.
  struct Stored {
    const char* name;
    bool keyless;  // stored again when it comes again
    bool (*add)(Store&);
  };
  const Stored kNew[] = {
      {"another status", false,
       [](Store& s) {
         return s.Add(RoomStatusRow{"21", "2024-03-10T11:00:00", {}, "205", "100", "000"}, kNow);
       }},
      {"another alarm time", false,
       [](Store& s) {
         return s.Add(AlarmRow{"22", {}, "2024-03-10T11:05:00", "205", "A1"}, kNow);
       }},
      {"an alarm without its time", true,
       [](Store& s) {
         return s.Add(AlarmRow{"22", {}, {}, "205", "A1"}, kNow);
       }},
      {"a wake-up confirmation", true,
       [](Store& s) {
         return s.Add(WakeupRow{"14", {}, "2024-03-11T00:00:00", "101", "2024-03-11T00:00:00", ""},
                      kNow);
       }},
      {"a class report", true,
       [](Store& s) {
         return s.Add(ClassRow{"13", {}, "205", "3"}, kNow);
       }},
      {"a wake-up event", true,
       [](Store& s) {
         return s.Add(EventRow{"wakeup", "101", "2024-03-10T12:00:00", "B0"}, kNow);
       }},
  };
  for (const Stored& c : kNew) {
    EXPECT_TRUE(c.add(store)) << c.name;
    EXPECT_EQ(c.add(store), c.keyless) << c.name << ", again";
  }
  EXPECT_EQ(store.CountRows().copies, 7);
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
  EXPECT_EQ(link.RequeueSent(), 2);
  EXPECT_EQ(link.TakeOldestPending(kNow)->id, queued);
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
      test::MakeVersion3(store.db());
      store.db().Exec("DROP TABLE call_charges; CREATE TABLE step_two (x INTEGER);");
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
  Store store(":memory:");
  store.db().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON requests WHEN NEW.extension = '666' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  store.Queue({"74", "215", {}, {}, {}}, kNow);
  EXPECT_THROW(store.Queue({"74", "666", {}, {}, {}}, kNow), SqliteError);
  EXPECT_EQ(store.Requests().size(), 1u);
  // The failed transaction is gone: the connection takes the next one.
  store.Queue({"75", "215", {}, {}, {}}, kNow);
  EXPECT_EQ(store.Requests().size(), 2u);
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
