// SPDX-License-Identifier: Apache-2.0
// The JSON between a site and the centre: each table's row as the centre gets it,
// the status, and what the site refuses of the centre's commands and
// confirmations.
#include "host/forward/payload.h"

#include <gtest/gtest.h>

#include <string>

namespace pbx::host::forward {
namespace {

using nlohmann::json;

// Checks both directions of the JSON exchanged with the centre. Outgoing, rows go through a real
// store and its outbox into RecordPayload, and the status and offline messages are built from
// plain values. Incoming, commands, confirmations and the hub's status are parsed, and each
// refusal must give its reason. Confirmed rows carry a seq, which the store compares before it
// deletes an entry. Expected and actual JSON are compared after parsing, so spacing and key order
// do not matter.
constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};
// The same id is written out inside several JSON literals below, in the status and in a command;
// change them together.
constexpr const char* kDb = "6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6";
const Sender kSender{"zagreb-1", kDb};

// Every forwarded table's row, stored as the link stores it, then sent.
TEST(Payload, EachTablesRow_AsTheCentreGetsIt) {
  Store store(":memory:");
  store.Add(CallRow{"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"},
            Charge{120, "EUR", "2024-03", "local"}, kNow);
  store.Add(WakeupRow{"28", std::nullopt, std::nullopt, "101", "2024-03-10T06:30:00", "0"}, kNow);
  store.Add(RoomStatusRow{"21", "2024-03-10T11:00:00", std::nullopt, "205", "002", "000"}, kNow);
  store.Add(AlarmAckRow{"32", "2024-03-10T11:01:00", std::nullopt, "101"}, kNow);
  store.Add(AlarmRow{"31", std::nullopt, "2024-03-10T11:00:00", "101", "1"}, kNow);
  store.Add(ClassRow{"40", std::nullopt, "101", "3"}, kNow);
  store.Add(EventRow{"alarm", "101", "2024-03-10T11:00:00", "7"}, kNow);
  store.AddLinkState(true, kNow);
  // The first request of a fresh store, so its id is 1, the number MarkFailed is given below.
  store.QueueCentral({"63", "102", "4", std::nullopt, std::nullopt}, "c-7", kNow);
  store.TakeOldestPending(kNow);
  store.MarkFailed(1, "0003", kNow);
  // Listed in the order the rows were stored, since entries and golden texts are matched by index.
  // Only the table and its row are written here; the envelope around them is added in the loop.
  const char* const golden[] = {
      R"({"table":"call_records","row":{"received_at":"2024-03-10T12:00:00",
          "call_date":"2024-03-10T00:00:00","start":"2024-03-10T11:58:00","duration_s":125,
          "extension":"101","meter_pulses":3,"called_number":"4812345","copies":1,"charge":{
          "amount_cents":120,"currency":"EUR","tariff_version":"2024-03","rule":"local"}}})",
      R"({"table":"wakeups","row":{"received_at":"2024-03-10T12:00:00","kind":"28",
          "first_time":null,"second_time":null,"extension":"101",
          "third_time":"2024-03-10T06:30:00","event_code":"0","copies":1}})",
      R"({"table":"room_status","row":{"received_at":"2024-03-10T12:00:00","kind":"21",
          "at":"2024-03-10T11:00:00","at2":null,"extension":"205","status1":"002",
          "status2":"000","copies":1}})",
      R"({"table":"alarm_acks","row":{"received_at":"2024-03-10T12:00:00","kind":"32",
          "at":"2024-03-10T11:01:00","at2":null,"extension":"101","copies":1}})",
      R"({"table":"alarms","row":{"received_at":"2024-03-10T12:00:00","kind":"31","now":null,
          "at":"2024-03-10T11:00:00","extension":"101","event_code":"1","copies":1}})",
      R"({"table":"class_reports","row":{"received_at":"2024-03-10T12:00:00","kind":"40",
          "now":null,"extension":"101","class_text":"3","copies":1}})",
      R"({"table":"events","row":{"received_at":"2024-03-10T12:00:00","source":"alarm",
          "extension":"101","at":"2024-03-10T11:00:00","event_code":"7","copies":1}})",
      R"({"table":"link_states","row":{"at":"2024-03-10T12:00:00","failing":1}})",
      R"({"table":"requests","row":{"code":"63","extension":"102","class_value":"4",
          "wakeup_date":null,"wakeup_time":null,"state":"failed","retries":0,
          "result_code":"0003","queued_at":"2024-03-10T12:00:00",
          "sent_at":"2024-03-10T12:00:00","finished_at":"2024-03-10T12:00:00",
          "central_id":"c-7"}})",
      R"({"table":"command_results","row":{"request_id":1,"central_id":"c-7","state":"failed",
          "result_code":"0003","at":"2024-03-10T12:00:00","reason":null}})",
  };
  const std::vector<OutboxEntry> entries = store.OutboxAfter(0, 100);
  // One entry per table, ten in all. The request was queued, sent and failed, yet it has one
  // entry, and that shows its final state.
  ASSERT_EQ(entries.size(), std::size(golden));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const OutboxEntry& e = entries[i];
    SCOPED_TRACE(e.table);
    json expected = json::parse(golden[i]);
    const std::string table = expected["table"];
    // The envelope depends on the run: the store makes its own database id, and seq and
    // committed_at come from the entry. Every key ends in /1 because each table holds one row, for
    // example zagreb-1/<database>/alarms/1.
    expected.update({{"schema", 2},
                     {"key", "zagreb-1/" + store.DatabaseId() + "/" + table + "/1"},
                     {"site", "zagreb-1"},
                     {"database", store.DatabaseId()},
                     {"id", 1},
                     {"seq", e.seq},
                     {"committed_at", e.committedAt}});
    EXPECT_EQ(json::parse(RecordPayload({"zagreb-1", store.DatabaseId()}, e)), expected);
  }
}

TEST(Payload, Status_OnlineWithTheLinkAndTheOutbox_OfflineAsTheLastWill) {
  // Filled by position: site, database, time, link, phase, last record, outbox count, then the
  // versions of pbxhost and driver. The outbox count goes out as a number.
  const SiteStatus status{"zagreb-1", kDb,     "2026-12-24T05:31:07Z",
                          "up",       "up",    "2026-12-24T06:31:07",
                          12,         "0.3.0", "0.3.0"};
  EXPECT_EQ(json::parse(StatusPayload(status)), json::parse(R"({"schema":2, "site":"zagreb-1",
      "database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6", "state":"online", "at":"2026-12-24T05:31:07Z", "link":"up", "phase":"up",
      "last_record_at":"2026-12-24T06:31:07", "outbox":12, "pbxhost":"0.3.0",
      "driver":"0.3.0"})"));
  // An MQTT last will is handed to the broker when connecting and sent later, so it can carry no
  // time, link or outbox count that would be true by then.
  EXPECT_EQ(json::parse(OfflinePayload(kSender)), json::parse(R"({"schema":2,"site":"zagreb-1",
                "database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6","state":"offline"})"));
}

TEST(Payload, Command_EachCodeTakesItsOwnFields) {
  struct Case {
    const char* json;
    NewRequest request;
  };
  // The expected request shows what is kept. Code 63 takes class_value and drops a wakeup_date
  // sent along with it; 64 needs a time and 65 does not; 74 and 75 take the extension alone.
  // Unknown keys such as "later" are ignored, so the centre can add fields without breaking older
  // sites.
  const Case cases[] = {
      {R"({"schema":2,"id":"a","code":"64","extension":"101","wakeup_date":"2026-12-25",
          "wakeup_time":"06:30","class_value":null})",
       {"64", "101", std::nullopt, "2026-12-25", "06:30"}},
      {R"({"schema":2,"id":"a","code":"63","extension":"101","class_value":"3",
          "wakeup_date":"2026-12-25","later":"ignored"})",
       {"63", "101", "3", std::nullopt, std::nullopt}},
      {R"({"schema":2,"id":"a","code":"65","extension":"101","wakeup_date":"2026-12-25"})",
       {"65", "101", std::nullopt, "2026-12-25", std::nullopt}},
      // The day left to the site's clock.
      {R"({"schema":2,"id":"a","code":"64","extension":"101","wakeup_date":null,
          "wakeup_time":"06:30"})",
       {"64", "101", std::nullopt, std::nullopt, "06:30"}},
      {R"({"schema":2,"id":"a","code":"65","extension":"101"})",
       {"65", "101", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"schema":2,"id":"a","code":"74","extension":"215","site":"zagreb-1"})",
       {"74", "215", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"schema":2,"id":"a","code":"75","extension":"215"})",
       {"75", "215", std::nullopt, std::nullopt, std::nullopt}},
      // Meant for this database by name; null when the centre knew none of the site's.
      {R"({"schema":2,"id":"a","code":"75","extension":"215",
          "database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6"})",
       {"75", "215", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"schema":2,"id":"a","code":"75","extension":"215","database":null})",
       {"75", "215", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string problem;
    const auto command = ParseCommand(kSender, c.json, &problem);
    // Stops the test at the first refusal, because the lines below read through the optional.
    ASSERT_TRUE(command) << problem;
    EXPECT_EQ(command->id, "a");
    EXPECT_EQ(command->request.code, c.request.code);
    EXPECT_EQ(command->request.extension, c.request.extension);
    EXPECT_EQ(command->request.classValue, c.request.classValue);
    EXPECT_EQ(command->request.wakeupDate, c.request.wakeupDate);
    EXPECT_EQ(command->request.wakeupTime, c.request.wakeupTime);
  }
}

TEST(Payload, Command_Refused_WithTheReason) {
  struct Case {
    // A std::string, unlike the pointer in the test before, because two cases are put together at
    // run time.
    std::string json;
    const char* reason;
  };
  // Most cases are a good command with one thing wrong, so the reason can only come from that.
  // Types are strict: schema as text and an id as a number are refused, not converted. Limits are
  // tried just outside: an id of 65 characters, an extension of seven digits, class 10, 30
  // February and 24:00. The last case is well formed, and its padding alone already fills
  // kMaxCommandBytes.
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {R"([1,2])", "not a JSON object"},
      {R"({"id":"a","code":"74","extension":"1"})", "schema missing"},
      {R"({"schema":1,"id":"a","code":"74","extension":"1"})", "schema 1"},
      {R"({"schema":"2","id":"a","code":"74","extension":"1"})", "schema \"2\""},
      {R"({"schema":2,"id":"a","code":"74","extension":"1","site":"split"})", "the site split"},
      {R"({"schema":2,"code":"74","extension":"1"})", "id is missing"},
      {R"({"schema":2,"id":"","code":"74","extension":"1"})", "id must be"},
      {R"({"schema":2,"id":"a b","code":"74","extension":"1"})", "id must be"},
      {R"({"schema":2,"id":7,"code":"74","extension":"1"})", "id must be text"},
      {R"({"schema":2,"id":")" + std::string(65, 'x') + R"(","code":"74","extension":"1"})",
       "id must be"},
      {R"({"schema":2,"id":"a","code":"66","extension":"1"})", "unknown code '66'"},
      {R"({"schema":2,"id":"a","code":"74","extension":"12a"})", "extension must be"},
      {R"({"schema":2,"id":"a","code":"74","extension":"1234567"})", "extension must be"},
      {R"({"schema":2,"id":"a","code":"63","extension":"1"})", "class_value is missing"},
      {R"({"schema":2,"id":"a","code":"63","extension":"1","class_value":"10"})",
       "class of service"},
      {R"({"schema":2,"id":"a","code":"64","extension":"1","wakeup_date":"2026-02-30",
           "wakeup_time":"06:30"})",
       "date must be"},
      {R"({"schema":2,"id":"a","code":"64","extension":"1","wakeup_date":"2026-12-25",
           "wakeup_time":"24:00"})",
       "time must be"},
      {R"({"schema":2,"id":"a","code":"64","extension":"1","wakeup_date":"2026-12-25"})",
       "wakeup_time is missing"},
      {R"({"schema":2,"id":"a","code":"65","extension":"1","wakeup_date":6})",
       "wakeup_date must be text"},
      {R"({"schema":2,"id":"a","code":"74","extension":"1","pad":")" +
           std::string(kMaxCommandBytes, ' ') + R"("})",
       "too big"},
  };
  for (const Case& c : cases) {
    // Cut short so that the padded case does not flood the output of a failure.
    SCOPED_TRACE(c.json.substr(0, 120));
    std::string problem;
    EXPECT_FALSE(ParseCommand(kSender, c.json, &problem));
    // Only a part of the message is looked for, so the wording around it may change.
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
  }
}

// A refusal names the command's id when it had a good one, so that the site can
// report it; with no usable id there is nobody to answer.
TEST(Payload, Command_Refused_KeepsAGoodIdForTheAnswer) {
  // The id is kept when the fault lies in the command itself, as with code 66. It is withheld when
  // the id is malformed, the schema is another one or the command is for another site, even though
  // c-1 would be a fine id.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"schema":2,"id":"c-1","code":"66","extension":"1"})", "c-1"},
      {R"({"schema":2,"id":"c-1","code":"74","extension":"1x"})", "c-1"},
      {R"({"schema":2,"id":"a b","code":"74","extension":"1"})", ""},
      {R"({"schema":1,"id":"c-1","code":"74","extension":"1"})", ""},
      {R"({"schema":2,"id":"c-1","code":"74","extension":"1","site":"split"})", ""},
  };
  for (const auto& [payload, id] : cases) {
    std::string problem;
    // Starting values no case expects: "unset" shows that the id is cleared on refusal, and true
    // shows that the flag is written as false too.
    std::string refusedId = "unset";
    bool elsewhere = true;
    EXPECT_FALSE(ParseCommand(kSender, payload, &problem, &refusedId, &elsewhere)) << payload;
    EXPECT_EQ(refusedId, id) << payload;
    // Only the case with the site named split counts as meant for somebody else; the others are
    // faults of a command for this site.
    EXPECT_EQ(elsewhere, std::string_view(payload).find("split") != std::string_view::npos)
        << payload;
  }
}

// A command the centre meant for another database under this site's name (another
// pbxhost's, or the one before a reinstall) is neither queued nor answered here.
TEST(Payload, Command_ForAnotherDatabase_IsNoneOfThisSitesBusiness) {
  std::string problem;
  std::string refusedId = "unset";
  // Starts as false here, so the parser has to set it. The id comes back empty although it is well
  // formed, so nothing can be answered under it.
  bool elsewhere = false;
  EXPECT_FALSE(ParseCommand(kSender,
                            R"({"schema":2,"id":"c-1","code":"74","extension":"1",
                                "database":"00000000-0000-4000-8000-000000000000"})",
                            &problem, &refusedId, &elsewhere));
  EXPECT_TRUE(elsewhere);
  EXPECT_EQ(refusedId, "");
  EXPECT_NE(problem.find("00000000-0000-4000-8000-000000000000"), std::string::npos) << problem;
}

// A confirmation's rows are this site's and database's keys, each with the seq the
// centre stored; one of another database under the site's name is ignored whole.
TEST(Payload, Confirm_RowsOfThisDatabaseWithTheirSeq) {
  std::string problem;
  // Left open, without the closing brace, so that each case can add its own rows or notice.
  const std::string head =
      R"({"schema":2,"site":"zagreb-1","database":")" + std::string(kDb) + "\"";
  const std::string key = "zagreb-1/" + std::string(kDb);
  // A key is site/database/table/row id. The first row, ending in /call_records/1742 with seq
  // 90211, becomes the entry {call_records, 1742, 90211}.
  const auto rows = ParseConfirm(kSender,
                                 head + R"(,"rows":[{"key":")" + key +
                                     R"(/call_records/1742","seq":90211},{"key":")" + key +
                                     R"(/requests/3","seq":4}]})",
                                 &problem);
  ASSERT_TRUE(rows) << problem;
  EXPECT_TRUE(rows->ours);
  EXPECT_EQ(rows->notice, Confirmation::Notice::kNone);
  EXPECT_EQ(rows->rows,
            (std::vector<ConfirmedEntry>{{"call_records", 1742, 90211}, {"requests", 3, 4}}));
  // An empty list is a valid confirmation, unlike a missing one.
  ASSERT_TRUE(ParseConfirm(kSender, head + R"(,"rows":[]})", &problem)) << problem;

  // Not a refusal: the result is present, but it is marked as not ours and its rows are dropped,
  // so nothing can be deleted because of it.
  const auto other = ParseConfirm(
      kSender,
      R"({"schema":2,"site":"zagreb-1","database":"00000000-0000-4000-8000-000000000000",
          "rows":[{"key":"zagreb-1/00000000-0000-4000-8000-000000000000/call_records/1","seq":1}]})",
      &problem);
  ASSERT_TRUE(other) << problem;
  EXPECT_FALSE(other->ours);
  EXPECT_TRUE(other->rows.empty());

  struct Case {
    std::string json;
    const char* reason;
  };
  // One bad row refuses the whole message. A key has to match the sender even when the head does,
  // and its table must be one that is forwarded, which operator_log is not. A seq of 0 counts as
  // none. Without a notice the rows are required, and the notice another_database needs a proper
  // id in centre_database.
  const Case cases[] = {
      {R"({"schema":1,"keys":[]})", "schema 1"},
      {R"({"schema":2,"rows":[]})", "database is missing"},
      {head + "}", "rows must be a list"},
      {head + R"(,"rows":"x"})", "rows must be a list"},
      {head + R"(,"rows":[")" + key + R"(/call_records/1"]})", "not a key"},
      {head + R"(,"rows":[{"key":")" + key + R"(/call_records/1"}]})", "no seq"},
      {head + R"(,"rows":[{"key":")" + key + R"(/call_records/1","seq":0}]})", "no seq"},
      {head + R"(,"rows":[{"key":"split/)" + kDb + R"(/call_records/1","seq":1}]})",
       "the site split"},
      {head +
           R"(,"rows":[{"key":"zagreb-1/00000000-0000-4000-8000-000000000000/call_records/1","seq":1}]})",
       "database 00000000"},
      {head + R"(,"rows":[{"key":"zagreb-1/call_records/1","seq":1}]})", "not a key"},
      {head + R"(,"rows":[{"key":")" + key + R"(/operator_log/1","seq":1}]})", "not a key"},
      {head + R"(,"notice":"later"})", "notice 'later'"},
      {head + R"(,"notice":"another_database"})", "centre_database is missing"},
      {head + R"(,"notice":"another_database","centre_database":"x"})", "no database id"},
      {head + R"(,"rows":[")" + std::string(kMaxConfirmBytes, 'k') + R"("]})", "too big"},
  };
  for (const Case& c : cases) {
    // A longer cut than for commands, because the head alone takes up much of the line.
    SCOPED_TRACE(c.json.substr(0, 160));
    EXPECT_FALSE(ParseConfirm(kSender, c.json, &problem));
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
  }
}

// The centre confirms the entry it stored by its seq: an entry the row got since
// (a copy counted after the first publish: a newer seq) stays for its own.
TEST(Payload, Confirm_DeletesAnEntryOnlyUpToTheSeqConfirmed) {
  Store store(":memory:");
  store.Add(CallRow{std::nullopt, std::nullopt, 60, "101", 1, "4812345"}, kNow);
  store.Add(CallRow{std::nullopt, std::nullopt, 61, "101", 1, "4812345"}, kNow);
  const std::vector<OutboxEntry> first = store.OutboxAfter(0, 10);
  ASSERT_EQ(first.size(), 2u);
  // Raises the count directly, as a repeated record would. The trigger gives row 1 a new seq
  // behind that of row 2, which is why reading after first[1].seq finds it.
  Statement(store.db(), "UPDATE call_records SET copies = copies + 1 WHERE id = 1").Run();
  const std::vector<OutboxEntry> again = store.OutboxAfter(first[1].seq, 10);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].row["copies"], 2);
  // Row 1 is confirmed with its old seq, lower than the one it has now, so it stays. Row 2 matches
  // and goes, and row 3 has no entry, which leaves a count of 1.
  EXPECT_EQ(store.DeleteConfirmedUpTo({{"call_records", 1, first[0].seq},
                                       {"call_records", 2, first[1].seq},
                                       {"call_records", 3, 99}}),
            1);
  EXPECT_EQ(store.CountOutbox().entries, 1);
  // Confirmed with its current seq, the entry goes at last. Had the old seq been enough, the
  // centre would have kept copies at 1.
  EXPECT_EQ(store.DeleteConfirmedUpTo({{"call_records", 1, again[0].seq}}), 1);
  EXPECT_EQ(store.CountOutbox().entries, 0);
}

TEST(Payload, Confirm_TheCentresNotices) {
  std::string problem;
  const std::string head =
      R"({"schema":2,"site":"zagreb-1","database":")" + std::string(kDb) + "\"";
  // No rows are given here: a notice is enough to make the message complete.
  const auto held = ParseConfirm(
      kSender,
      head +
          R"(,"notice":"another_database","centre_database":"11111111-2222-4333-8444-555555555555"})",
      &problem);
  ASSERT_TRUE(held) << problem;
  EXPECT_EQ(held->notice, Confirmation::Notice::kAnotherDatabase);
  EXPECT_EQ(held->centreDatabase, "11111111-2222-4333-8444-555555555555");
  const auto adopted = ParseConfirm(kSender, head + R"(,"notice":"adopted"})", &problem);
  ASSERT_TRUE(adopted) << problem;
  EXPECT_EQ(adopted->notice, Confirmation::Notice::kAdopted);
  // Of another database: ignored, whatever it says.
  const auto theirs = ParseConfirm(
      kSender,
      R"({"schema":2,"database":"11111111-2222-4333-8444-555555555555","notice":"adopted"})",
      &problem);
  ASSERT_TRUE(theirs) << problem;
  EXPECT_FALSE(theirs->ours);
}

TEST(Payload, HubStatus_OnlineOfflineOrRefused) {
  std::string problem;
  // Online reads as true and offline as false, and extra fields such as "at" do no harm, even with
  // a value that is no time.
  EXPECT_EQ(ParseHubStatus(R"({"schema":2,"state":"online"})", &problem), true);
  EXPECT_EQ(ParseHubStatus(R"({"schema":2,"state":"offline","at":"x"})", &problem), false);
  EXPECT_FALSE(ParseHubStatus(R"({"schema":2,"state":"asleep"})", &problem));
  EXPECT_FALSE(ParseHubStatus(R"({"schema":1,"state":"online"})", &problem));
  // The schema must be exactly 2: a newer number is refused just like an older one. An unknown or
  // missing state is refused as well, not read as offline.
  EXPECT_FALSE(ParseHubStatus(R"({"schema":3,"state":"online"})", &problem));
  EXPECT_FALSE(ParseHubStatus(R"({"schema":2})", &problem));
}

}  // namespace
}  // namespace pbx::host::forward
