// SPDX-License-Identifier: Apache-2.0
// The JSON between a site and the centre: each table's row as the centre gets it,
// the status, and what the site refuses of the centre's commands and
// confirmations.
#include "forward/payload.h"

#include <gtest/gtest.h>

#include <string>

namespace pbx::host::forward {
namespace {

using nlohmann::json;

constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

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
  store.QueueCentral({"63", "102", "4", std::nullopt, std::nullopt}, "c-7", kNow);
  store.TakeOldestPending(kNow);
  store.MarkFailed(1, "0003", kNow);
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
  ASSERT_EQ(entries.size(), std::size(golden));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const OutboxEntry& e = entries[i];
    SCOPED_TRACE(e.table);
    json expected = json::parse(golden[i]);
    const std::string table = expected["table"];
    expected.update({{"schema", 1},
                     {"key", "zagreb-1/" + table + "/1"},
                     {"site", "zagreb-1"},
                     {"id", 1},
                     {"seq", e.seq},
                     {"committed_at", e.committedAt}});
    EXPECT_EQ(json::parse(RecordPayload("zagreb-1", e)), expected);
  }
}

TEST(Payload, Status_OnlineWithTheLinkAndTheOutbox_OfflineAsTheLastWill) {
  const SiteStatus status{
      "zagreb-1", "2026-12-24T05:31:07Z", "up", "up", "2026-12-24T06:31:07", 12, "0.3.0", "0.3.0"};
  EXPECT_EQ(json::parse(StatusPayload(status)), json::parse(R"({"schema":1, "site":"zagreb-1",
      "state":"online", "at":"2026-12-24T05:31:07Z", "link":"up", "phase":"up",
      "last_record_at":"2026-12-24T06:31:07", "outbox":12, "pbxhost":"0.3.0",
      "driver":"0.3.0"})"));
  EXPECT_EQ(json::parse(OfflinePayload("zagreb-1")),
            json::parse(R"({"schema":1,"site":"zagreb-1","state":"offline"})"));
}

TEST(Payload, Command_EachCodeTakesItsOwnFields) {
  struct Case {
    const char* json;
    NewRequest request;
  };
  const Case cases[] = {
      {R"({"schema":1,"id":"a","code":"64","extension":"101","wakeup_date":"2026-12-25",
          "wakeup_time":"06:30","class_value":null})",
       {"64", "101", std::nullopt, "2026-12-25", "06:30"}},
      {R"({"schema":1,"id":"a","code":"63","extension":"101","class_value":"3",
          "wakeup_date":"2026-12-25","later":"ignored"})",
       {"63", "101", "3", std::nullopt, std::nullopt}},
      {R"({"schema":1,"id":"a","code":"65","extension":"101","wakeup_date":"2026-12-25"})",
       {"65", "101", std::nullopt, "2026-12-25", std::nullopt}},
      // The day left to the site's clock.
      {R"({"schema":1,"id":"a","code":"64","extension":"101","wakeup_date":null,
          "wakeup_time":"06:30"})",
       {"64", "101", std::nullopt, std::nullopt, "06:30"}},
      {R"({"schema":1,"id":"a","code":"65","extension":"101"})",
       {"65", "101", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"schema":1,"id":"a","code":"74","extension":"215","site":"zagreb-1"})",
       {"74", "215", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"schema":1,"id":"a","code":"75","extension":"215"})",
       {"75", "215", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string problem;
    const auto command = ParseCommand("zagreb-1", c.json, &problem);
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
    std::string json;
    const char* reason;
  };
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {R"([1,2])", "not a JSON object"},
      {R"({"id":"a","code":"74","extension":"1"})", "schema missing"},
      {R"({"schema":2,"id":"a","code":"74","extension":"1"})", "schema 2"},
      {R"({"schema":"1","id":"a","code":"74","extension":"1"})", "schema \"1\""},
      {R"({"schema":1,"id":"a","code":"74","extension":"1","site":"split"})", "the site split"},
      {R"({"schema":1,"code":"74","extension":"1"})", "id is missing"},
      {R"({"schema":1,"id":"","code":"74","extension":"1"})", "id must be"},
      {R"({"schema":1,"id":"a b","code":"74","extension":"1"})", "id must be"},
      {R"({"schema":1,"id":7,"code":"74","extension":"1"})", "id must be text"},
      {R"({"schema":1,"id":")" + std::string(65, 'x') + R"(","code":"74","extension":"1"})",
       "id must be"},
      {R"({"schema":1,"id":"a","code":"66","extension":"1"})", "unknown code '66'"},
      {R"({"schema":1,"id":"a","code":"74","extension":"12a"})", "extension must be"},
      {R"({"schema":1,"id":"a","code":"74","extension":"1234567"})", "extension must be"},
      {R"({"schema":1,"id":"a","code":"63","extension":"1"})", "class_value is missing"},
      {R"({"schema":1,"id":"a","code":"63","extension":"1","class_value":"10"})",
       "class of service"},
      {R"({"schema":1,"id":"a","code":"64","extension":"1","wakeup_date":"2026-02-30",
           "wakeup_time":"06:30"})",
       "date must be"},
      {R"({"schema":1,"id":"a","code":"64","extension":"1","wakeup_date":"2026-12-25",
           "wakeup_time":"24:00"})",
       "time must be"},
      {R"({"schema":1,"id":"a","code":"64","extension":"1","wakeup_date":"2026-12-25"})",
       "wakeup_time is missing"},
      {R"({"schema":1,"id":"a","code":"65","extension":"1","wakeup_date":6})",
       "wakeup_date must be text"},
      {R"({"schema":1,"id":"a","code":"74","extension":"1","pad":")" +
           std::string(kMaxCommandBytes, ' ') + R"("})",
       "too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 120));
    std::string problem;
    EXPECT_FALSE(ParseCommand("zagreb-1", c.json, &problem));
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
  }
}

// A refusal names the command's id when it had a good one, so that the site can
// report it; with no usable id there is nobody to answer.
TEST(Payload, Command_Refused_KeepsAGoodIdForTheAnswer) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"schema":1,"id":"c-1","code":"66","extension":"1"})", "c-1"},
      {R"({"schema":1,"id":"c-1","code":"74","extension":"1x"})", "c-1"},
      {R"({"schema":1,"id":"a b","code":"74","extension":"1"})", ""},
      {R"({"schema":2,"id":"c-1","code":"74","extension":"1"})", ""},
      {R"({"schema":1,"id":"c-1","code":"74","extension":"1","site":"split"})", ""},
  };
  for (const auto& [payload, id] : cases) {
    std::string problem;
    std::string refusedId = "unset";
    EXPECT_FALSE(ParseCommand("zagreb-1", payload, &problem, &refusedId)) << payload;
    EXPECT_EQ(refusedId, id) << payload;
  }
}

TEST(Payload, Confirm_KeysOfThisSiteOnly) {
  std::string problem;
  const auto rows = ParseConfirm(
      "zagreb-1", R"({"schema":1,"keys":["zagreb-1/call_records/1742","zagreb-1/requests/3"]})",
      &problem);
  ASSERT_TRUE(rows) << problem;
  EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::int64_t>>{{"call_records", 1742},
                                                                      {"requests", 3}}));
  EXPECT_TRUE(ParseConfirm("zagreb-1", R"({"schema":1,"keys":[]})", &problem));
  struct Case {
    std::string json;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"schema":2,"keys":[]})", "schema 2"},
      {R"({"schema":1})", "keys must be a list"},
      {R"({"schema":1,"keys":"zagreb-1/call_records/1"})", "keys must be a list"},
      {R"({"schema":1,"keys":["split/call_records/1"]})", "the site split"},
      {R"({"schema":1,"keys":["zagreb-1/operator_log/1"]})", "not a key"},
      {R"({"schema":1,"keys":["zagreb-1/call_records/0"]})", "not a key"},
      {R"({"schema":1,"keys":[17]})", "not a key"},
      {R"({"schema":1,"keys":[")" + std::string(kMaxConfirmBytes, 'k') + R"("]})", "too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 120));
    EXPECT_FALSE(ParseConfirm("zagreb-1", c.json, &problem));
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
  }
}

TEST(Payload, HubStatus_OnlineOfflineOrRefused) {
  std::string problem;
  EXPECT_EQ(ParseHubStatus(R"({"schema":1,"state":"online"})", &problem), true);
  EXPECT_EQ(ParseHubStatus(R"({"schema":1,"state":"offline","at":"x"})", &problem), false);
  EXPECT_FALSE(ParseHubStatus(R"({"schema":1,"state":"asleep"})", &problem));
  EXPECT_FALSE(ParseHubStatus(R"({"schema":3,"state":"online"})", &problem));
  EXPECT_FALSE(ParseHubStatus(R"({"schema":1})", &problem));
}

}  // namespace
}  // namespace pbx::host::forward
