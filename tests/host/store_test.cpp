#include "store.h"

#include <gtest/gtest.h>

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

TEST(Store, Calls_Since_KeepsCallsThatStartedAtOrAfterIt) {
  Store store(":memory:");
  for (const char* start : {"2024-03-09T23:59:00", "2024-03-10T00:00:00", "2024-03-10T08:15:00"})
    store.Add(CallRow{std::nullopt, start, 60, "101", 1, "123456"}, kNow);
  const std::vector<StoredCall> calls = store.Calls("2024-03-10T00:00:00");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call.start, "2024-03-10T00:00:00");
  EXPECT_EQ(calls[1].call.start, "2024-03-10T08:15:00");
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
