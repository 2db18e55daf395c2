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

// A file made before the charges (at version 1, or at 2 with a step of its own)
// gets its charge table and keeps what it had.
TEST(Store, Open_OlderSchema_AddsTheChargesAndKeepsTheCalls) {
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    test::TempDir dir;
    {
      Store store(dir.File("old.db"));
      store.Add(CallRow{std::nullopt, "2024-03-10T11:58:00", 60, "101", 1, "4812345"}, kNow);
      store.db().Exec("DROP TABLE call_charges; CREATE TABLE step_two (x INTEGER);");
      const std::string set = "PRAGMA user_version = " + std::to_string(version);
      store.db().Exec(set.c_str());
    }
    Store again(dir.File("old.db"));
    EXPECT_EQ(UserVersion(again.db()), 3);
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
