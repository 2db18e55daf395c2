// SPDX-License-Identifier: Apache-2.0
#include "host/desk/api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include "host/desk/desk.h"
#include "pbxdriver/pbxdriver.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

using nlohmann::json;

constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

class ApiTest : public testing::Test {
 protected:
  ApiResponse Call(const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    ApiRequest request{method, target, {},         body, "127.0.0.1:8080", "", "application/json",
                       cookie, csrf,   "127.0.0.1"};
    if (const std::size_t q = target.find('?'); q != std::string::npos) {
      request.path = target.substr(0, q);
      std::string rest = target.substr(q + 1);
      while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        request.query.emplace(pair.substr(0, eq),
                              eq == std::string::npos ? "" : pair.substr(eq + 1));
        rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
      }
    }
    return api.Handle(request);
  }
  std::size_t Queued() { return store.Requests().size(); }

  std::string cookie;  // sent with every request
  std::string csrf;

  Store store{":memory:"};
  std::string phase = "up";
  Api api{store, [] { return kNow; }, [this] { return LinkView{phase, {{"calls", 2}}}; }};
};

struct ApiCase {
  const char* method;
  const char* target;
  const char* body;
  int status;
  const char* detail;  // problem detail, or a text in the body of a success
  const char* field;   // the field a problem names
  bool queues;
};

// The clock shows 2024-03-10 12:00.
const ApiCase kCases[] = {
    {"GET", "/api/v1/openapi.json", "", 200, "\"openapi\": \"3.0.3\"", "", false},
    {"GET", "/api/v1/link", "", 200, "\"phase\":\"up\"", "", false},
    {"GET", "/api/v1/calls?extension=101&since=2024-03-10&until=2024-03-11", "", 200, "[]", "",
     false},
    {"GET", "/api/v1/calls?extension=10a", "", 400,
     "extension must be 1 to 6 of the digits 0-9 and : ; < = > (the exchange's A-E), not '10a'",
     "extension", false},
    {"GET", "/api/v1/calls?extension=1:;<=>", "", 200, "[]", "", false},  // the exchange's A-E
    {"GET", "/api/v1/calls?since=yesterday", "", 400,
     "since must be YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not 'yesterday'", "since", false},
    {"GET", "/api/v1/calls?until=2024-13-01", "", 400, "until must be YYYY-MM-DD", "until", false},
    {"GET", "/api/v1/calls?colour=red", "", 400, "unknown parameter 'colour'", "colour", false},
    {"GET", "/api/v1/calls?extension=1&extension=2", "", 400, "extension is given twice",
     "extension", false},
    {"GET", "/api/v1/rooms", "", 200, "[]", "", false},
    {"POST", "/api/v1/wakeups", R"({"extension": "101", "time": "06:30"})", 202,
     "\"state\":\"pending\"", "", true},
    {"POST", "/api/v1/wakeups", R"({"extension": "101", "time": "12:30", "date": "2024-03-10"})",
     202, "\"id\":", "", true},
    {"POST", "/api/v1/wakeups", R"({"extension": "=<>:;0", "time": "06:30"})", 202,
     "\"state\":\"pending\"", "", true},
    {"POST", "/api/v1/wakeups", R"({"extension": "101"})", 400, "time is required", "time", false},
    {"POST", "/api/v1/wakeups", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", 400,
     "nests deeper than 32 levels", "", false},
    {"POST", "/api/v1/wakeups", R"({"extension": "101", "time": "06:30", "x": [[[[["]]]]]"]]]]]})",
     202, "\"id\":", "", true},
    {"POST", "/api/v1/wakeups", R"({"time": "06:30"})", 400, "extension is required", "extension",
     false},
    {"POST", "/api/v1/wakeups", R"({"extension": 101, "time": "06:30"})", 400,
     "extension must be a string", "extension", false},
    {"POST", "/api/v1/wakeups", R"({"extension": "1234567", "time": "06:30"})", 400,
     "extension must be 1 to 6 of the digits 0-9 and : ; < = > (the exchange's A-E), not '1234567'",
     "extension", false},
    {"POST", "/api/v1/wakeups", R"({"extension": "101", "time": "24:00"})", 400,
     "time must be HH:MM from 00:00 to 23:59, not '24:00'", "time", false},
    {"POST", "/api/v1/wakeups", R"({"extension": "101", "time": "06:30", "date": "2023-02-29"})",
     400, "date must be a real date YYYY-MM-DD, not '2023-02-29'", "date", false},
    {"POST", "/api/v1/wakeups", R"({"extension": "101", "time": "06:30", "date": "2020-01-01"})",
     400,
     "the wake-up time 2020-01-01 06:30 has passed (it is 2024-03-10 12:00); give \"force\": true",
     "time", false},
    {"POST", "/api/v1/wakeups", R"({"extension": "101", "time": "12:00", "date": "2024-03-10"})",
     400, "has passed", "time", false},
    {"POST", "/api/v1/wakeups",
     R"({"extension": "101", "time": "06:30", "date": "2020-01-01", "force": true})", 202, "\"id\"",
     "", true},
    {"POST", "/api/v1/wakeups", R"({"extension": "101", "time": "06:30", "force": "yes"})", 400,
     "force must be true or false", "force", false},
    {"POST", "/api/v1/wakeups", "not json", 400, "the body must be a JSON object", "", false},
    {"POST", "/api/v1/wakeups", "[1, 2]", 400, "the body must be a JSON object", "", false},
    {"POST", "/api/v1/commands", R"({"command": "close", "extension": "215"})", 202, "\"id\"", "",
     true},
    {"POST", "/api/v1/commands", R"({"command": "clear-meter", "extension": "215"})", 202, "\"id\"",
     "", true},
    {"POST", "/api/v1/commands", R"({"command": "class", "extension": "102", "class": "3"})", 202,
     "\"id\"", "", true},
    {"POST", "/api/v1/commands", R"({"command": "class", "extension": "102", "class": "12"})", 400,
     "class of service must be one digit 0 to 9, not '12'", "class", false},
    {"POST", "/api/v1/commands", R"({"command": "class", "extension": "102"})", 400,
     "class is required", "class", false},
    {"POST", "/api/v1/commands", R"({"command": "reboot", "extension": "102"})", 400,
     "command must be one of class, close, clear-meter, not 'reboot'", "command", false},
    {"GET", "/api/v1/commands/abc", "", 400, "id must be a positive request number, not 'abc'",
     "id", false},
    {"GET", "/api/v1/commands/0", "", 400, "id must be a positive request number", "id", false},
    {"GET", "/api/v1/commands/99999999999999999999", "", 400, "id must be a positive", "id", false},
    {"GET", "/api/v1/commands/999", "", 404, "no command with id 999", "id", false},
    {"DELETE", "/api/v1/wakeups/999", "", 404, "no wake-up call with id 999", "id", false},
    {"DELETE", "/api/v1/link", "", 405, "DELETE is not allowed on /api/v1/link", "", false},
    {"POST", "/api/v1/calls", "{}", 405, "POST is not allowed", "", false},
    {"GET", "/api/v1/bookings", "", 404, "no such resource: /api/v1/bookings", "", false},
    {"GET", "/api/v2/calls", "", 404, "no such resource", "", false},
};

TEST_F(ApiTest, Requests_AreAnsweredAndValidatedAsTheCommandLineDoes) {
  for (const ApiCase& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const std::size_t before = Queued();
    const ApiResponse r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Queued(), before + (c.queues ? 1 : 0));
    if (c.status >= 400) {
      EXPECT_EQ(r.contentType, "application/problem+json");
      const json problem = json::parse(r.body);
      EXPECT_EQ(problem["status"], c.status);
      EXPECT_NE(problem["detail"].get<std::string>().find(c.detail), std::string::npos)
          << problem["detail"];
      EXPECT_EQ(problem.value("field", ""), c.field);
    } else {
      EXPECT_NE(r.body.find(c.detail), std::string::npos) << r.body;
    }
    if (c.queues) {
      EXPECT_EQ(r.location, "/api/v1/commands/" + std::to_string(store.Requests().back().id));
    }
  }
}

TEST_F(ApiTest, Wakeups_QueueTheRowsTheCommandLineQueues) {
  ASSERT_EQ(Call("POST", "/api/v1/wakeups", R"({"extension": "101", "time": "06:30"})").status,
            202);
  const std::int64_t set = store.Requests().back().id;
  const ApiResponse cancel = Call("DELETE", "/api/v1/wakeups/" + std::to_string(set));
  ASSERT_EQ(cancel.status, 202) << cancel.body;
  const std::vector<RequestRow> rows = store.Requests();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].request.code, PBX_REQUEST_SET_WAKEUP);
  EXPECT_EQ(rows[0].request.wakeupDate, "2024-03-11");  // the next 06:30
  EXPECT_EQ(rows[0].request.wakeupTime, "06:30");
  EXPECT_EQ(rows[1].request.code, PBX_REQUEST_CANCEL_WAKEUP);
  EXPECT_EQ(rows[1].request.extension, "101");
  EXPECT_EQ(rows[1].request.wakeupDate, "2024-03-11");
  EXPECT_EQ(rows[1].request.wakeupTime, std::nullopt);

  // A cancel is not a wake-up call of its own.
  EXPECT_EQ(Call("DELETE", "/api/v1/wakeups/" + std::to_string(rows[1].id)).status, 404);
  store.MarkFailed(rows[0].id, "0002", kNow);
  const json command =
      json::parse(Call("GET", "/api/v1/commands/" + std::to_string(rows[0].id)).body);
  EXPECT_EQ(command["state"], "failed");
  EXPECT_EQ(command["result_code"], "0002");
}

TEST_F(ApiTest, Calls_CarryTheirChargeAndFilterByRoomAndStay) {
  store.Add(CallRow{std::nullopt, "2024-03-10T08:00:00", 61, "101", 1, "0038512345"},
            Charge{319, "EUR", "2024-03", "prefix 00"}, kNow);
  store.Add(CallRow{std::nullopt, "2024-03-10T09:00:00", 60, "102", 1, "99"},
            Charge{std::nullopt, "EUR", "2024-03", "no rule"}, kNow);
  store.Add(CallRow{std::nullopt, "2024-03-12T09:00:00", 60, "101", 1, "4812345"}, kNow);
  const json calls = json::parse(Call("GET", "/api/v1/calls?extension=101&until=2024-03-11").body);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["charge"]["cents"], 319);
  EXPECT_EQ(calls[0]["charge"]["amount"], "3.19");
  EXPECT_EQ(calls[0]["charge"]["tariff_version"], "2024-03");
  const json all = json::parse(Call("GET", "/api/v1/calls").body);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[1]["charge"]["cents"].is_null());
  EXPECT_EQ(all[1]["charge"]["rule"], "no rule");
  EXPECT_TRUE(all[2]["charge"].is_null());
}

TEST_F(ApiTest, Rooms_ShowStatusClassAlarmsAndWakeups) {
  store.Add(RoomStatusRow{"21", std::nullopt, std::nullopt, "205", "002", "000"}, kNow);
  store.Add(ClassRow{"13", std::nullopt, "205", "3"}, kNow);
  store.Add(AlarmRow{"22", std::nullopt, std::nullopt, "205", "A1"},
            EventRow{"alarm", "205", std::nullopt, "A1"}, kNow);
  store.Add(AlarmRow{"22", std::nullopt, std::nullopt, "101", "A1"},
            EventRow{"alarm", "101", std::nullopt, "A1"}, {2024, 3, 10, 11, 0, 0});
  store.Add(AlarmAckRow{"23", std::nullopt, std::nullopt, "101"}, {2024, 3, 10, 11, 30, 0});
  store.Add(WakeupRow{"28", std::nullopt, std::nullopt, "101", std::nullopt, "B0"}, kNow);
  store.Queue({PBX_REQUEST_SET_WAKEUP, "205", std::nullopt, "2024-03-11", "06:30"}, kNow);
  store.Queue({PBX_REQUEST_SET_WAKEUP, "101", std::nullopt, "2024-03-11", "07:00"}, kNow);
  store.Queue({PBX_REQUEST_CANCEL_WAKEUP, "101", std::nullopt, "2024-03-11", std::nullopt}, kNow);
  store.Queue({PBX_REQUEST_SET_WAKEUP, "102", std::nullopt, "2024-03-09", "07:00"}, kNow);

  const json rooms = json::parse(Call("GET", "/api/v1/rooms").body);
  ASSERT_EQ(rooms.size(), 3u) << rooms.dump(1);
  EXPECT_EQ(rooms[0]["extension"], "101");
  EXPECT_EQ(rooms[0]["open_alarms"], 0);           // acknowledged
  EXPECT_TRUE(rooms[0]["next_wakeup"].is_null());  // cancelled
  EXPECT_EQ(rooms[0]["last_wakeup_result"]["answered"], true);
  EXPECT_TRUE(rooms[1]["next_wakeup"].is_null());  // 102: in the past
  EXPECT_EQ(rooms[2]["extension"], "205");
  EXPECT_EQ(rooms[2]["open_alarms"], 1);
  EXPECT_EQ(rooms[2]["class"], "3");
  EXPECT_EQ(rooms[2]["status"]["status1"], "002");
  EXPECT_EQ(rooms[2]["next_wakeup"]["time"], "06:30");
  EXPECT_EQ(rooms[2]["next_wakeup"]["state"], "pending");
}

TEST_F(ApiTest, Rooms_AClosedPhoneStaysClosedUntilAClassIsTaken) {
  // Per room: the commands queued in order, and whether each was taken.
  struct Case {
    const char* extension;
    std::vector<std::pair<const char*, bool>> commands;
    bool closed;
  };
  const Case cases[] = {
      {"301", {{PBX_REQUEST_CLOSE_PHONE, true}}, true},
      {"302", {{PBX_REQUEST_CLOSE_PHONE, false}}, false},
      {"303", {{PBX_REQUEST_CLOSE_PHONE, true}, {PBX_REQUEST_SET_CLASS, true}}, false},
      {"304", {{PBX_REQUEST_CLOSE_PHONE, true}, {PBX_REQUEST_SET_CLASS, false}}, true},
      {"305", {{PBX_REQUEST_SET_CLASS, true}, {PBX_REQUEST_CLOSE_PHONE, true}}, true},
      {"306", {{PBX_REQUEST_CLOSE_PHONE, true}, {PBX_REQUEST_CLOSE_PHONE, false}}, true},
      {"307", {{PBX_REQUEST_CLEAR_METER, true}}, false},
  };
  for (const Case& c : cases) {
    for (const auto& [code, taken] : c.commands) {
      const std::optional<std::string> digit = std::string_view(code) == PBX_REQUEST_SET_CLASS
                                                   ? std::optional<std::string>("3")
                                                   : std::nullopt;
      const std::int64_t id = store.Queue({code, c.extension, digit, {}, {}}, kNow);
      if (!taken) store.MarkFailed(id, "0001", kNow);
      store.MarkDone(id, kNow);
    }
  }
  const json rooms = json::parse(Call("GET", "/api/v1/rooms").body);
  ASSERT_EQ(rooms.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].extension);
    EXPECT_EQ(rooms[i]["extension"], cases[i].extension);
    EXPECT_EQ(!rooms[i]["closed_at"].is_null(), cases[i].closed) << rooms[i].dump();
  }
  EXPECT_EQ(rooms[6]["meter_cleared_at"], "2024-03-10T12:00:00");
}

TEST_F(ApiTest, Events_GiveWhatArrivedSinceTheMarkOnce) {
  store.Add(CallRow{std::nullopt, "2024-03-10T08:00:00", 60, "101", 1, "1"}, kNow);
  const std::int64_t id = store.Queue({PBX_REQUEST_CLOSE_PHONE, "215", {}, {}, {}}, kNow);
  EventMark mark;
  EXPECT_EQ(api.Events(mark), "");  // the start only sets the mark
  EXPECT_EQ(api.Events(mark), "");

  store.Add(CallRow{std::nullopt, "2024-03-10T09:00:00", 61, "101", 1, "0049"},
            Charge{120, "EUR", "v1", "prefix 00"}, kNow);
  store.TakeOldestPending(kNow);
  phase = "failing";
  const std::string events = api.Events(mark);
  EXPECT_NE(events.find("event: link\ndata: {\"phase\":\"failing\"}\n\n"), std::string::npos)
      << events;
  EXPECT_NE(events.find("event: call\ndata: {"), std::string::npos);
  EXPECT_NE(events.find("\"cents\":120"), std::string::npos);
  EXPECT_EQ(events.find("\"called_number\":\"1\""), std::string::npos) << "an old call again";
  EXPECT_NE(events.find("\"state\":\"sent\""), std::string::npos);

  store.MarkDone(id, kNow);
  const std::string done = api.Events(mark);
  EXPECT_NE(done.find("event: command\ndata: {"), std::string::npos);
  EXPECT_NE(done.find("\"state\":\"done\""), std::string::npos);
  EXPECT_EQ(api.Events(mark), "");
}

// The description and the server's routes, both ways: every route with its
// methods is described, every description is a route, and every operation says
// the statuses every route can give.
TEST_F(ApiTest, OpenApi_DescribesEveryRouteAndNothingElse) {
  const json doc = json::parse(Call("GET", "/api/v1/openapi.json").body);
  std::set<std::string> described;
  for (const auto& [path, item] : doc["paths"].items()) {
    std::string route = path;
    for (const char* name : {"{id}", "{name}"}) {
      if (const std::size_t at = route.find(name); at != std::string::npos)
        route.replace(at, std::string(name).size(), "{}");
    }
    for (const auto& [method, op] : item.items()) {
      if (method == "parameters") continue;
      std::string upper = method;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      described.insert(upper + " " + route);
      for (const char* status : {"400", "403", "405", "503"})
        EXPECT_TRUE(op["responses"].contains(status)) << method << " " << path << " " << status;
      if (method == "post" || method == "put") {
        EXPECT_TRUE(op["responses"].contains("413")) << method << " " << path;
      }
    }
  }
  std::set<std::string> served;
  for (const ApiRoute& route : ApiRoutes()) {
    std::string methods = route.methods;
    for (std::size_t at = 0; at < methods.size();) {
      const std::size_t comma = methods.find(", ", at);
      served.insert(methods.substr(at, comma - at) + " " + std::string(route.path));
      at = comma == std::string::npos ? methods.size() : comma + 2;
    }
  }
  EXPECT_EQ(described, served);
  EXPECT_EQ(doc["components"]["securitySchemes"]["session"]["in"], "cookie");
  EXPECT_TRUE(doc["paths"]["/login"]["post"]["responses"].contains("429"));
}

// Only an alarm that raised an alarm event colours its room (alarm numbers 0 and
// 3 raise none); a desk user's acknowledgement, kept with who and when, closes
// the room's alarms until the next one.
TEST_F(ApiTest, Alarms_OpenOnlyWithAnEventUntilTheDeskAcknowledgesThem) {
  store.Add(AlarmRow{"22", std::nullopt, std::nullopt, "301", "A0"}, {2024, 3, 10, 9, 0, 0});
  store.Add(AlarmRow{"22", std::nullopt, std::nullopt, "302", "A3"}, {2024, 3, 10, 9, 0, 0});
  store.Add(AlarmRow{"22", std::nullopt, std::nullopt, "303", "A1"},
            EventRow{"alarm", "303", std::nullopt, "A1"}, {2024, 3, 10, 9, 0, 0});
  const auto open = [&](const std::string& extension) {
    return json::parse(Call("GET", "/api/v1/rooms?extension=" + extension).body)[0]["open_alarms"];
  };
  EXPECT_EQ(open("301"), 0);
  EXPECT_EQ(open("302"), 0);
  EXPECT_EQ(open("303"), 1);
  const ApiResponse ack = Call("POST", "/api/v1/alarm-acks", R"({"extension": "303"})");
  ASSERT_EQ(ack.status, 201) << ack.body;
  EXPECT_EQ(json::parse(ack.body)["by"], "loopback");
  EXPECT_EQ(json::parse(ack.body)["at"], "2024-03-10T12:00:00");
  EXPECT_EQ(open("303"), 0);
  // Another alarm (a copy of the last one would be the exchange sending it again).
  store.Add(AlarmRow{"22", std::nullopt, "2024-03-10T12:05:00", "303", "A1"},
            EventRow{"alarm", "303", "2024-03-10T12:05:00", "A1"}, {2024, 3, 10, 12, 5, 0});
  EXPECT_EQ(open("303"), 1) << "a new alarm after the acknowledgement";
  EXPECT_EQ(Call("POST", "/api/v1/alarm-acks", R"({"extension": "x"})").status, 400);
}

// With the hotel's room list the board gets every room by floor, those not heard
// from too, and then any other extension the exchange named.
TEST_F(ApiTest, RoomList_GivesEveryRoomByFloorWithItsName) {
  store.Add(RoomStatusRow{"21", "2024-03-10T11:00:00", std::nullopt, "101", "002", "000"}, kNow);
  store.Add(RoomStatusRow{"21", "2024-03-10T11:00:00", std::nullopt, "999", "002", "000"}, kNow);
  api.UseRoomList({{"201", "2", "Apartman"},
                   {"101", "1", "Soba 101"},
                   {"1<=", "1", ""},
                   {"1001", "10", "Krov"}});
  const ApiResponse answer = Call("GET", "/api/v1/rooms");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json rooms = json::parse(answer.body);
  std::vector<std::string> order;
  for (const json& room : rooms)
    order.push_back(room["extension"].get<std::string>() + "@" +
                    (room["floor"].is_null() ? "-" : room["floor"].get<std::string>()));
  EXPECT_EQ(order, (std::vector<std::string>{"101@1", "1<=@1", "201@2", "1001@10", "999@-"}));
  EXPECT_EQ(rooms[0]["name"], "Soba 101");
  EXPECT_FALSE(rooms[0]["status"].is_null()) << "heard from";
  EXPECT_TRUE(rooms[2]["status"].is_null()) << "not heard from yet";
  EXPECT_EQ(rooms[2]["heard"], false);
  EXPECT_EQ(rooms[0]["heard"], true);
  EXPECT_EQ(rooms[4]["heard"], true);
}

// Lists come in pages with a cursor; a CSV export streams every call with its
// cells kept as text.
TEST_F(ApiTest, Calls_ComeInPagesAndAsACsvStream) {
  for (int i = 0; i < 5; ++i) {
    store.Add(CallRow{std::nullopt, "2024-03-10T0" + std::to_string(i) + ":00:00", 60,
                      i == 4 ? "2<=" : "101", 1, i == 3 ? "=<>:;000" : "4812345"},
              kNow);
  }
  const ApiResponse first = Call("GET", "/api/v1/calls?limit=2&extension=101");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body).size(), 2u);
  EXPECT_EQ(first.link, "</api/v1/calls?limit=2&after=2&extension=101>; rel=\"next\"");
  const ApiResponse last = Call("GET", "/api/v1/calls?limit=2&after=2&extension=101");
  EXPECT_EQ(json::parse(last.body).size(), 2u);
  const ApiResponse empty = Call("GET", "/api/v1/calls?limit=2&after=4&extension=101");
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(empty.link, "") << "no page after a short one";
  EXPECT_EQ(json::parse(Call("GET", "/api/v1/calls?extension=2<=").body)[0]["extension"], "2<=");

  const ApiResponse csv = Call("GET", "/api/v1/calls?format=csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  ASSERT_NE(csv.stream, nullptr);
  std::string text;
  while (csv.stream->Next(text)) {
  }
  EXPECT_EQ(text.rfind("id,received_at,", 0), 0u) << text;
  EXPECT_NE(text.find(",'=<>:;000,"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);

  struct Bad {
    const char* target;
    const char* field;
  };
  for (const Bad& bad :
       {Bad{"/api/v1/calls?limit=0", "limit"}, Bad{"/api/v1/calls?limit=1001", "limit"},
        Bad{"/api/v1/calls?limit=ten", "limit"}, Bad{"/api/v1/calls?after=-1", "after"},
        Bad{"/api/v1/calls?format=xml", "format"},
        Bad{"/api/v1/calls?format=csv&limit=5", "format"},
        Bad{"/api/v1/rooms?extension=abc", "extension"}}) {
    const ApiResponse r = Call("GET", bad.target);
    EXPECT_EQ(r.status, 400) << bad.target;
    EXPECT_EQ(json::parse(r.body)["field"], bad.field) << bad.target;
  }
  const json one = json::parse(Call("GET", "/api/v1/rooms?extension=2<=").body);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["extension"], "2<=");
}

// Another site's page in the desk's browser, or one that rebinds its name to
// 127.0.0.1, must not queue anything.
TEST_F(ApiTest, RequestsOfOtherSites_AreRefusedAndQueueNothing) {
  struct Case {
    const char* method;
    const char* host;
    const char* origin;
    const char* contentType;
    int status;
  };
  const Case cases[] = {
      {"POST", "127.0.0.1:8080", "", "application/json", 202},
      {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", "application/json; charset=utf-8", 202},
      {"POST", "localhost:8080", "", "application/json", 202},
      {"POST", "[::1]:8080", "http://[::1]:8080", "application/json", 202},
      {"POST", "127.0.0.1:8080", "", "text/plain", 403},
      {"POST", "127.0.0.1:8080", "", "application/x-www-form-urlencoded", 403},
      {"POST", "127.0.0.1:8080", "", "", 403},
      {"POST", "127.0.0.1:8080", "http://evil.example", "application/json", 403},
      {"POST", "127.0.0.1:8080", "null", "application/json", 403},
      {"POST", "evil.example:8080", "", "application/json", 403},
      {"POST", "", "", "application/json", 403},
      {"GET", "rebound.example:8080", "", "", 403},
      // Names that only start like the desk's.
      {"GET", "127.0.0.1.evil.example:8080", "", "", 403},
      {"GET", "127.evil.example:8080", "", "", 403},
      {"GET", "localhost.evil.example:8080", "", "", 403},
      {"GET", "127.0.0.1:80801", "", "", 403},
      {"GET", "127.0.0.1", "", "", 403},  // another port: 80
      {"GET", "127.0.0.2:8080", "", "", 403},
      {"GET", "LOCALHOST:8080", "", "", 200},
      {"GET", "127.0.0.1:8080", "http://127.0.0.1.evil.example:8080", "", 403},
      {"GET", "127.0.0.1:8080", "https://127.0.0.1:8080", "", 403},  // another scheme
      {"GET", "127.0.0.1:8080", "http://localhost:8080", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.origin + " " + c.contentType);
    const std::size_t before = Queued();
    const std::string target =
        std::string(c.method) == "GET" ? "/api/v1/rooms" : "/api/v1/commands";
    const ApiResponse r = api.Handle({c.method,
                                      target,
                                      {},
                                      R"({"command": "close", "extension": "215"})",
                                      c.host,
                                      c.origin,
                                      c.contentType,
                                      "",
                                      "",
                                      "127.0.0.1"});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Queued(), before + (c.status == 202 ? 1 : 0));
    if (c.status == 403) {
      EXPECT_EQ(r.contentType, "application/problem+json");
    }
  }
}

// With accounts: a session for everything, its CSRF token for every change, the
// manager role for the commands, and a limit on failed logins per address.
class ApiLoginTest : public ApiTest {
 protected:
  ApiLoginTest() {
    accounts.Set("ana", Role::kDesk, "desk-password-1");
    accounts.Set("marko", Role::kManager, "manager-password-1");
    api.RequireLogin(&accounts, [this] { return clock; });
  }
  // Logs in; the cookie and token go with the next requests.
  int LogIn(const std::string& name, const std::string& password) {
    const ApiResponse r =
        Call("POST", "/api/v1/login", json{{"name", name}, {"password", password}}.dump());
    if (r.status == 200) {
      EXPECT_NE(r.setCookie.find("; HttpOnly; Secure; SameSite=Strict"), std::string::npos);
      cookie = r.setCookie.substr(0, r.setCookie.find(';'));
      csrf = json::parse(r.body)["csrf"];
    }
    return r.status;
  }

  Accounts accounts;
  std::chrono::steady_clock::time_point clock{};
};

TEST_F(ApiLoginTest, WithoutASessionOrItsToken_NothingIsReadOrQueued) {
  const char* wakeup = R"({"extension": "101", "time": "06:30"})";
  EXPECT_EQ(Call("GET", "/api/v1/rooms").status, 401);
  EXPECT_EQ(Call("POST", "/api/v1/wakeups", wakeup).status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/openapi.json").status, 200);
  EXPECT_EQ(LogIn("ana", "wrong-password"), 401);
  clock += Sessions::kFirstDelay;  // each failure of the address doubles the wait
  EXPECT_EQ(LogIn("nobody", "desk-password-1"), 401);
  clock += 2 * Sessions::kFirstDelay;
  ASSERT_EQ(LogIn("ana", "desk-password-1"), 200);
  EXPECT_EQ(Call("GET", "/api/v1/rooms").status, 200);

  const std::string token = csrf;
  csrf = "";
  EXPECT_EQ(Call("POST", "/api/v1/wakeups", wakeup).status, 403);
  csrf = std::string(token.size(), '0');  // stale
  EXPECT_EQ(Call("POST", "/api/v1/wakeups", wakeup).status, 403);
  csrf = token;
  EXPECT_EQ(Call("POST", "/api/v1/commands", R"({"command": "close", "extension": "215"})").status,
            403);  // the desk role
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(Call("POST", "/api/v1/wakeups", wakeup).status, 202);

  EXPECT_EQ(Call("POST", "/api/v1/logout").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/rooms").status, 401);
  ASSERT_EQ(LogIn("marko", "manager-password-1"), 200);
  EXPECT_EQ(Call("POST", "/api/v1/commands", R"({"command": "close", "extension": "215"})").status,
            202);
  clock += Sessions::kLifetime;
  EXPECT_EQ(Call("GET", "/api/v1/rooms").status, 401) << "an expired session";
  EXPECT_EQ(Queued(), 2u);
}

TEST_F(ApiLoginTest, TooManyFailures_LockTheAddressEvenForTheRightPassword) {
  for (int i = 0; i < Sessions::kMaxFailures; ++i) {
    EXPECT_EQ(LogIn("ana", "wrong-password"), 401);
    clock += Sessions::kFirstDelay * (1 << i);
  }
  const ApiResponse locked =
      Call("POST", "/api/v1/login", R"({"name": "ana", "password": "desk-password-1"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_NE(locked.body.find("try again in 15 minutes"), std::string::npos) << locked.body;
  clock += Sessions::kLockTime;
  EXPECT_EQ(LogIn("ana", "desk-password-1"), 200);
}

// Logins, failures and changes leave a line each, with who made them, in the
// audit and the operator log; a password or a token never does.
TEST_F(ApiLoginTest, LoginsAndChanges_AreAuditedWithoutSecrets) {
  std::vector<std::string> lines;
  api.Audit([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(LogIn("ana", "wrong-password"), 401);
  clock += Sessions::kFirstDelay;
  ASSERT_EQ(LogIn("ana", "desk-password-1"), 200);
  EXPECT_EQ(Call("GET", "/api/v1/rooms").status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/wakeups", R"({"extension": "101", "time": "06:30"})").status,
            202);
  EXPECT_EQ(Call("POST", "/api/v1/wakeups", R"({"extension": "x", "time": "06:30"})").status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/logout").status, 200);
  const std::vector<std::string> expected = {
      "pbxhost: desk: ana from 127.0.0.1: login failed",
      "pbxhost: desk: ana from 127.0.0.1: logged in",
      "pbxhost: desk: ana from 127.0.0.1: POST /api/v1/wakeups 202 "
      "{\"id\":1,\"state\":\"pending\"}",
      "pbxhost: desk: ana from 127.0.0.1: POST /api/v1/logout 200 {}",
  };
  EXPECT_EQ(lines, expected);
  const auto logged = store.LogLines(10);
  ASSERT_EQ(logged.size(), expected.size());
  for (const auto& [at, text] : logged) {
    EXPECT_EQ(at, "2024-03-10T12:00:00");
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    EXPECT_EQ(text.find(csrf), std::string::npos) << text;
  }
}

// The manager's routes: the tariff file and the one in use, the users file.
class ApiManagerTest : public ApiLoginTest {
 protected:
  ApiManagerTest() {
    api.Manage({dir.File("tariffs.conf"), [this] { return tariff; },
                [this](std::shared_ptr<const Tariff> t) { tariff = std::move(t); }, &accounts,
                dir.File("users")});
  }
  test::TempDir dir;
  std::shared_ptr<const Tariff> tariff;
};

TEST_F(ApiManagerTest, TariffAndUsers_ForTheManagerOnlyAndCheckedAsTheFilesAre) {
  const ApiCase cases[] = {
      {"GET", "/api/v1/tariff", "", 404, "no tariff is in use", "", false},
      {"PUT", "/api/v1/tariff", R"({"text": "version 2\ncurrency EUR\npulse 0.10\n"})", 200,
       "\"version\":\"2\"", "", false},
      {"GET", "/api/v1/tariff", "", 200, "pulse 0.10", "", false},
      {"PUT", "/api/v1/tariff", R"({"text": "version 3\ncurrency euro\npulse 0.10\n"})", 400,
       "tariffs.conf:2: currency must be three capital letters such as EUR, not 'euro'", "text",
       false},
      {"PUT", "/api/v1/tariff", R"({"version": "3"})", 400, "text is required", "text", false},
      {"POST", "/api/v1/tariff", "{}", 405, "POST is not allowed", "", false},
      {"GET", "/api/v1/users", "", 200, R"([{"name":"ana","role":"desk"},{"name":"marko")", "",
       false},
      {"PUT", "/api/v1/users/iva", R"({"role": "desk", "password": "iva-password-1"})", 201,
       R"("role":"desk")", "", false},
      {"PUT", "/api/v1/users/iva", R"({"role": "manager", "password": "iva-password-2"})", 200,
       R"("role":"manager")", "", false},
      {"PUT", "/api/v1/users/Iva", R"({"role": "desk", "password": "iva-password-1"})", 400,
       "a user name is 1 to 32 of a-z", "name", false},
      {"PUT", "/api/v1/users/ivo", R"({"role": "boss", "password": "ivo-password-1"})", 400,
       "role must be desk or manager, not 'boss'", "role", false},
      {"PUT", "/api/v1/users/ivo", R"({"role": "desk", "password": "short"})", 400,
       "a password needs at least 10 characters", "password", false},
      {"DELETE", "/api/v1/users/nobody", "", 404, "no user nobody", "name", false},
      {"DELETE", "/api/v1/users/iva", "", 200, "{}", "", false},
      {"PUT", "/api/v1/users/marko", R"({"role": "desk", "password": "manager-password-2"})", 409,
       "the last manager", "name", false},
      {"DELETE", "/api/v1/users/marko", "", 409, "the last manager", "name", false},
  };
  ASSERT_EQ(LogIn("ana", "desk-password-1"), 200);
  for (const ApiCase& c : cases) {
    SCOPED_TRACE(std::string("desk: ") + c.method + " " + c.target);
    EXPECT_EQ(Call(c.method, c.target, c.body).status, 403);
  }
  ASSERT_EQ(LogIn("marko", "manager-password-1"), 200);
  const std::string token = csrf;
  csrf = std::string(token.size(), '0');  // stale
  EXPECT_EQ(Call("PUT", "/api/v1/tariff", R"({"text": "version 9\ncurrency EUR\n"})").status, 403);
  EXPECT_EQ(Call("DELETE", "/api/v1/users/ana").status, 403);
  csrf = token;
  for (const ApiCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const ApiResponse r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::string said =
        c.status >= 400 ? json::parse(r.body)["detail"].get<std::string>() : r.body;
    EXPECT_NE(said.find(c.detail), std::string::npos) << said;
    if (c.status >= 400) {
      EXPECT_EQ(json::parse(r.body).value("field", ""), c.field);
    }
    EXPECT_EQ(r.body.find("$argon2"), std::string::npos) << "no hash leaves the desk";
  }
  ASSERT_NE(tariff, nullptr);
  EXPECT_EQ(tariff->version, "2") << "a refused text leaves the tariff in use";
  EXPECT_EQ(Accounts::Load(dir.File("users")).Verify("ana", "desk-password-1"), Role::kDesk);
  EXPECT_EQ(Accounts::Load(dir.File("users")).list().size(), 2u);
}

TEST_F(ApiManagerTest, NewTariff_RatesFromThenOnAndLeavesStoredChargesAlone) {
  store.Add(CallRow{std::nullopt, "2024-03-10T08:00:00", 61, "101", 3, "0038512345"},
            Charge{30, "EUR", "1", "pulses"}, kNow);
  ASSERT_EQ(LogIn("marko", "manager-password-1"), 200);
  ASSERT_EQ(
      Call("PUT", "/api/v1/tariff", R"({"text": "version 2\ncurrency EUR\npulse 0.25\n"})").status,
      200);
  ASSERT_NE(tariff, nullptr);
  EXPECT_EQ(Rate(*tariff, 61, 3, "0038512345").cents, 75);
  const json calls = json::parse(Call("GET", "/api/v1/calls").body);
  EXPECT_EQ(calls[0]["charge"]["cents"], 30);
  EXPECT_EQ(calls[0]["charge"]["tariff_version"], "1");
  EXPECT_EQ(LoadTariff(dir.File("tariffs.conf")).version, "2");
}

TEST_F(ApiManagerTest, ReplacedUser_IsLoggedOut) {
  ASSERT_EQ(LogIn("ana", "desk-password-1"), 200);
  const std::string anaCookie = cookie;
  ASSERT_EQ(LogIn("marko", "manager-password-1"), 200);
  ASSERT_EQ(
      Call("PUT", "/api/v1/users/ana", R"({"role": "desk", "password": "desk-password-2"})").status,
      200);
  cookie = anaCookie;
  EXPECT_EQ(Call("GET", "/api/v1/rooms").status, 401);
  EXPECT_EQ(LogIn("ana", "desk-password-1"), 401);
  clock += Sessions::kFirstDelay;
  EXPECT_EQ(LogIn("ana", "desk-password-2"), 200);
}

TEST(Accounts, SavedFileKeepsOnlyHashesAndVerifiesAgain) {
  test::TempDir dir;
  Accounts accounts;
  accounts.Set("ana", Role::kManager, "a-long-password");
  accounts.Save(dir.File("users"));
  std::ifstream file(dir.File("users"));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("a-long-password"), std::string::npos);
  EXPECT_NE(text.find("ana manager $argon2id$"), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(dir.File("users")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const Accounts again = Accounts::Load(dir.File("users"));
  EXPECT_EQ(again.Verify("ana", "a-long-password"), Role::kManager);
  EXPECT_EQ(again.Verify("ana", "a-long-passwore"), std::nullopt);
  { std::ofstream(dir.File("bad")) << "ana manager plaintext\n"; }
  EXPECT_THROW(Accounts::Load(dir.File("bad")), std::runtime_error);
}

TEST_F(ApiTest, DatabaseFailure_IsAProblemNotACrash) {
  store.db().Exec("DROP TABLE requests");
  const ApiResponse r =
      Call("POST", "/api/v1/commands", R"({"command": "close", "extension": "1"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.contentType, "application/problem+json");
}

}  // namespace
}  // namespace pbx::host

namespace pbx::host {
namespace {

TEST(ApiNames, EveryLinkPhaseHasItsOwnName) {
  const std::vector<std::pair<LinkPhase, std::string>> names = {
      {LinkPhase::kStarting, "starting"},          {LinkPhase::kUp, "up"},
      {LinkPhase::kLoginRefused, "login_refused"}, {LinkPhase::kFailing, "failing"},
      {LinkPhase::kRestarting, "restarting"},      {LinkPhase::kPortClosed, "port_closed"},
      {LinkPhase::kStoreFailed, "store_failed"},   {LinkPhase::kStopped, "stopped"}};
  for (const auto& [phase, name] : names)
    EXPECT_EQ(ApiPhaseName(phase), name);
}

}  // namespace
}  // namespace pbx::host
