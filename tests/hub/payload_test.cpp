// SPDX-License-Identifier: Apache-2.0
// What pbxhub takes from the broker and what it refuses, and the payloads it
// writes.
#include "payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "batch_queue.h"

namespace pbx::hub {
namespace {

using nlohmann::json;

constexpr const char* kDb = "6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6";
const std::string kKey = std::string("zagreb-1/") + kDb + "/call_records/1742";

json CallRecord() {
  return json::parse(
      R"({"schema":2, "key":"zagreb-1/6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6/call_records/1742",
    "site":"zagreb-1", "database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6", "table":"call_records", "id":1742, "seq":90211, "committed_at":"2026-12-24T05:31:07.412Z",
    "row":{"received_at":"2026-12-24T06:31:07", "call_date":"2026-12-24",
           "start":"2026-12-24T06:29:40", "duration_s":87, "extension":"101", "meter_pulses":3,
           "called_number":"0038512345678", "copies":2, "something_new":true,
           "charge":{"amount_cents":120, "currency":"EUR", "tariff_version":"2026-12",
                     "rule":"local"}}})");
}

constexpr const char* kCallTopic = "pbx/zagreb-1/records/call_records";

TEST(HubPayload, ACallRecordBecomesItsColumnsWithTheChargeLast) {
  const Parsed parsed = ParseInbound(kCallTopic, CallRecord().dump());
  ASSERT_TRUE(parsed.message) << parsed.refusal;
  const auto& m = std::get<RecordMessage>(*parsed.message);
  EXPECT_EQ(m.key, kKey);
  EXPECT_EQ(m.database, kDb);
  EXPECT_EQ(m.rowId, 1742);
  EXPECT_EQ(m.seq, 90211);
  EXPECT_EQ(m.copies, 2);
  EXPECT_EQ(m.committedAt, "2026-12-24T05:31:07.412Z");
  const std::vector<Param> expected = {"2026-12-24T06:31:07",
                                       "2026-12-24",
                                       "2026-12-24T06:29:40",
                                       "87",
                                       "101",
                                       "3",
                                       "0038512345678",
                                       "120",
                                       "EUR",
                                       "2026-12",
                                       "local"};
  EXPECT_EQ(m.values, expected);
}

TEST(HubPayload, NullsStayNullAndACallWithoutChargeHasNoneOfItsColumns) {
  json body = CallRecord();
  body["row"]["charge"] = nullptr;
  body["row"]["call_date"] = nullptr;
  body["row"].erase("duration_s");
  body["row"].erase("copies");
  const Parsed parsed = ParseInbound(kCallTopic, body.dump());
  ASSERT_TRUE(parsed.message) << parsed.refusal;
  const auto& m = std::get<RecordMessage>(*parsed.message);
  EXPECT_EQ(m.copies, 1);
  EXPECT_EQ(m.values[1], std::nullopt);
  EXPECT_EQ(m.values[3], std::nullopt);
  for (std::size_t i = 7; i < 11; ++i)
    EXPECT_EQ(m.values[i], std::nullopt) << i;
}

TEST(HubPayload, EveryForwardedTableHasItsColumns) {
  // A row of each table with only its required columns is taken.
  for (const TableSpec& spec : TableSpecs()) {
    json row = json::object();
    for (const ColumnSpec& c : spec.columns)
      if (c.required) row[c.name] = c.integer ? json(1) : json("x");
    const std::string table(spec.name);
    const json body = {{"schema", 2},    {"key", "s/" + std::string(kDb) + "/" + table + "/7"},
                       {"site", "s"},    {"database", kDb},
                       {"table", table}, {"id", 7},
                       {"seq", 3},       {"row", row}};
    const Parsed parsed = ParseInbound("pbx/s/records/" + table, body.dump());
    ASSERT_TRUE(parsed.message) << table << ": " << parsed.refusal;
    EXPECT_EQ(std::get<RecordMessage>(*parsed.message).values.size(),
              spec.columns.size() + (spec.charge ? 4 : 0));
  }
}

struct Refusal {
  const char* what;
  std::string topic;
  std::string payload;
  const char* reason;  // a part of the refusal's text
};

std::string Changed(void (*change)(json&)) {
  json body = CallRecord();
  change(body);
  return body.dump();
}

TEST(HubPayload, RefusesWhatDoesNotFit) {
  const std::vector<Refusal> cases = {
      {"not JSON", kCallTopic, "{\"schema\":2,", "not a JSON object"},
      {"an array", kCallTopic, "[1]", "not a JSON object"},
      {"invalid UTF-8", kCallTopic, "{\"schema\":1,\"site\":\"\xff\"}", "not a JSON object"},
      {"schema 1, never released", kCallTopic, Changed([](json& b) { b["schema"] = 1; }), "schema"},
      {"another schema", kCallTopic, Changed([](json& b) { b["schema"] = 3; }), "schema"},
      {"no schema", kCallTopic, Changed([](json& b) { b.erase("schema"); }), "schema"},
      {"a schema as text", kCallTopic, Changed([](json& b) { b["schema"] = "2"; }), "schema"},
      {"no database", kCallTopic, Changed([](json& b) { b.erase("database"); }), "database"},
      {"a database that is no id", kCallTopic,
       Changed([](json& b) { b["database"] = "6F1C2A9E-3B4D-4C5E-9F60-718293A4B5C6"; }),
       "database"},
      {"a key of another database", kCallTopic, Changed([](json& b) {
         b["key"] = "zagreb-1/00000000-0000-4000-8000-000000000000/call_records/1742";
       }),
       "key"},
      {"a key of schema 1", kCallTopic,
       Changed([](json& b) { b["key"] = "zagreb-1/call_records/1742"; }), "key"},
      {"another site", kCallTopic, Changed([](json& b) { b["site"] = "split-2"; }), "site"},
      {"another table", kCallTopic, Changed([](json& b) { b["table"] = "alarms"; }), "table"},
      {"a key of another site", kCallTopic, Changed([](json& b) {
         b["key"] = "split-2/6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6/call_records/1742";
       }),
       "key"},
      {"a key of another row", kCallTopic, Changed([](json& b) {
         b["key"] = "zagreb-1/6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6/call_records/1743";
       }),
       "key"},
      {"no key", kCallTopic, Changed([](json& b) { b.erase("key"); }), "key"},
      {"id 0", kCallTopic, Changed([](json& b) { b["id"] = 0; }), "id"},
      {"id as text", kCallTopic, Changed([](json& b) { b["id"] = "1742"; }), "id"},
      {"id too large", kCallTopic, Changed([](json& b) { b["id"] = 18446744073709551615ULL; }),
       "id"},
      {"seq as text", kCallTopic, Changed([](json& b) { b["seq"] = "9"; }), "seq"},
      {"no seq", kCallTopic, Changed([](json& b) { b.erase("seq"); }), "seq"},
      {"seq 0", kCallTopic, Changed([](json& b) { b["seq"] = 0; }), "seq"},
      {"copies 0", kCallTopic, Changed([](json& b) { b["row"]["copies"] = 0; }), "copies"},
      {"copies as text", kCallTopic, Changed([](json& b) { b["row"]["copies"] = "2"; }), "copies"},
      {"committed_at not UTC", kCallTopic,
       Changed([](json& b) { b["committed_at"] = "2026-12-24T05:31:07"; }), "committed_at"},
      {"committed_at no date", kCallTopic,
       Changed([](json& b) { b["committed_at"] = "2026-02-30T05:31:07Z"; }), "committed_at"},
      {"no row", kCallTopic, Changed([](json& b) { b.erase("row"); }), "row"},
      {"a required column missing", kCallTopic,
       Changed([](json& b) { b["row"].erase("extension"); }), "extension"},
      {"a required column null", kCallTopic,
       Changed([](json& b) { b["row"]["meter_pulses"] = nullptr; }), "meter_pulses"},
      {"a text as number", kCallTopic, Changed([](json& b) { b["row"]["extension"] = 101; }),
       "extension"},
      {"a number as text", kCallTopic, Changed([](json& b) { b["row"]["duration_s"] = "87"; }),
       "duration_s"},
      {"a fraction", kCallTopic, Changed([](json& b) { b["row"]["duration_s"] = 8.5; }),
       "duration_s"},
      // Read as a signed integer it would be stored as -1.
      {"a column's integer above INT64_MAX", kCallTopic,
       Changed([](json& b) { b["row"]["duration_s"] = 18446744073709551615ULL; }), "duration_s"},
      {"a NUL in a text", kCallTopic, Changed([](json& b) {
         b["row"]["called_number"] = std::string(
             "12\0"
             "3",
             4);
       }),
       "NUL"},
      {"a text too long", kCallTopic,
       Changed([](json& b) { b["row"]["start"] = std::string(1025, '2'); }), "longer"},
      {"charge not an object", kCallTopic, Changed([](json& b) { b["row"]["charge"] = 120; }),
       "charge"},
      {"charge without currency", kCallTopic,
       Changed([](json& b) { b["row"]["charge"].erase("currency"); }), "currency"},
      {"a table not forwarded", "pbx/zagreb-1/records/operator_log", CallRecord().dump(), "topic"},
      {"a commands topic", "pbx/zagreb-1/commands", CallRecord().dump(), "topic"},
      {"a site name with a space", "pbx/zagreb 1/status", CallRecord().dump(), "topic"},
      {"a status of another site", "pbx/split-2/status",
       R"({"schema":2,"site":"zagreb-1","database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6","state":"online"})",
       "site"},
      {"a status of no state", "pbx/zagreb-1/status",
       R"({"schema":2,"site":"zagreb-1","database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6"})",
       "state"},
      {"a status of another state", "pbx/zagreb-1/status",
       R"({"schema":2,"site":"zagreb-1","database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6","state":"away"})",
       "state"},
      {"a status with outbox as text", "pbx/zagreb-1/status",
       R"({"schema":2,"site":"zagreb-1","database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6","state":"online","outbox":"12"})",
       "outbox"},
      {"a status of no database", "pbx/zagreb-1/status",
       R"({"schema":2,"site":"zagreb-1","state":"online"})", "database"},
      {"a status of a local time", "pbx/zagreb-1/status",
       R"({"schema":2,"site":"zagreb-1","database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6","state":"online","at":"2026-12-24T05:31"})",
       "at"},
  };
  for (const Refusal& c : cases) {
    const Parsed parsed = ParseInbound(c.topic, c.payload);
    EXPECT_FALSE(parsed.message) << c.what;
    EXPECT_NE(parsed.refusal.find(c.reason), std::string::npos) << c.what << ": " << parsed.refusal;
  }
}

TEST(HubPayload, AStatusAndTheLastWill) {
  const Parsed online = ParseInbound(
      "pbx/zagreb-1/status",
      R"({"schema":2, "site":"zagreb-1", "database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6",
          "state":"online", "at":"2026-12-24T05:31:07Z",
          "link":"up", "phase":"connected", "last_record_at":"2026-12-24T06:31:07",
          "outbox":12, "pbxhost":"0.3.0", "driver":"0.3.0"})");
  ASSERT_TRUE(online.message) << online.refusal;
  const auto& s = std::get<StatusMessage>(*online.message);
  EXPECT_EQ(s.state, "online");
  EXPECT_EQ(s.database, kDb);
  EXPECT_EQ(s.link, "up");
  EXPECT_EQ(s.outbox, 12);
  EXPECT_EQ(s.driverVersion, "0.3.0");
  const Parsed will = ParseInbound(
      "pbx/zagreb-1/status",
      R"({"schema":2,"site":"zagreb-1","database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6","state":"offline"})");
  ASSERT_TRUE(will.message) << will.refusal;
  EXPECT_EQ(std::get<StatusMessage>(*will.message).link, std::nullopt);
}

TEST(HubPayload, UtcTimesAndUuids) {
  EXPECT_TRUE(ValidUtcTime("2026-12-24T05:31:07Z"));
  EXPECT_TRUE(ValidUtcTime("2028-02-29T23:59:59.999999Z"));
  for (const char* bad : {"2026-12-24T05:31:07", "2026-12-24 05:31:07Z", "2026-12-24T05:31Z",
                          "2026-12-24T24:00:00Z", "2027-02-29T00:00:00Z", "2026-12-24T05:31:07.Z",
                          "2026-12-24T05:31:07.1234567Z", "2026-12-24T05:31:07+01:00", ""})
    EXPECT_FALSE(ValidUtcTime(bad)) << bad;
  EXPECT_TRUE(IsUuid("5b0c1e2a-0f3d-4c5e-9a7b-1234567890ab"));
  for (const char* bad : {"5b0c1e2a0f3d4c5e9a7b1234567890ab", "5b0c1e2a-0f3d-4c5e-9a7b-1234567890a",
                          "5b0c1e2a-0f3d-4c5e-9a7b-1234567890ag", "'; DROP TABLE commands; --"})
    EXPECT_FALSE(IsUuid(bad)) << bad;
}

TEST(HubPayload, TheConfirmationTheNoticesAndTheCommandAsTheSiteReadsThem) {
  const std::string key = std::string("s/") + kDb + "/alarms/1";
  const json confirm = json::parse(ConfirmPayload("s", kDb, {{key, 7}, {key, 9}}));
  EXPECT_EQ(confirm, (json{{"schema", 2},
                           {"site", "s"},
                           {"database", kDb},
                           {"rows", {{{"key", key}, {"seq", 7}}, {{"key", key}, {"seq", 9}}}}}));
  EXPECT_EQ(json::parse(HeldNoticePayload("s", kDb, "00000000-0000-4000-8000-000000000000")),
            (json{{"schema", 2},
                  {"site", "s"},
                  {"database", kDb},
                  {"notice", "another_database"},
                  {"centre_database", "00000000-0000-4000-8000-000000000000"}}));
  EXPECT_EQ(json::parse(AdoptedNoticePayload("s", kDb)),
            (json{{"schema", 2}, {"site", "s"}, {"database", kDb}, {"notice", "adopted"}}));
  const json command = json::parse(CommandPayload({"5b0c1e2a-0f3d-4c5e-9a7b-1234567890ab", "s", kDb,
                                                   "63", "101", "4", std::nullopt, std::nullopt}));
  EXPECT_EQ(command, json::parse(R"({"schema":2,"id":"5b0c1e2a-0f3d-4c5e-9a7b-1234567890ab",
    "database":"6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6",
    "code":"63","extension":"101","class_value":"4","wakeup_date":null,"wakeup_time":null})"));
}

// Which columns tell a row sent again from another row under its key: all but
// those that change at the site after the row was written.
TEST(HubPayload, WhatChangesAfterARowWasWrittenIsNoPartOfItsContent) {
  std::vector<std::string> changing;
  for (const TableSpec& spec : TableSpecs())
    for (const ColumnSpec& c : spec.columns)
      if (c.changes) changing.push_back(std::string(spec.name) + "." + c.name);
  EXPECT_EQ(changing,
            (std::vector<std::string>{"requests.state", "requests.retries", "requests.result_code",
                                      "requests.sent_at", "requests.finished_at"}));
  std::vector<std::string_view> records;
  for (const TableSpec& spec : TableSpecs())
    if (spec.copies) records.push_back(spec.name);
  EXPECT_EQ(records,
            (std::vector<std::string_view>{"call_records", "wakeups", "room_status", "alarm_acks",
                                           "alarms", "class_reports", "events"}));
}

TEST(HubQueue, ABatchTakesWhatIsThereUpToItsSizeAndAClosedQueueIsDrained) {
  BatchQueue<int> queue(10);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(queue.Push(i));
  using std::chrono::milliseconds;
  EXPECT_EQ(queue.PopBatch(3, milliseconds(0), milliseconds(0)), (std::vector<int>{0, 1, 2}));
  queue.Close();
  EXPECT_FALSE(queue.Push(9));
  EXPECT_FALSE(queue.drained());
  EXPECT_EQ(queue.PopBatch(3, milliseconds(0), milliseconds(0)), (std::vector<int>{3, 4}));
  EXPECT_TRUE(queue.drained());
  EXPECT_TRUE(queue.PopBatch(3, milliseconds(0), milliseconds(0)).empty());
}

}  // namespace
}  // namespace pbx::hub
