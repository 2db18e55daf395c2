// SPDX-License-Identifier: Apache-2.0
#include "chain/names.h"

#include <gtest/gtest.h>

#include <string>

#include "chain/mqtt_client.h"

namespace pbx::chain {
namespace {

TEST(SiteName, TopicLevelsAndKeyHeadsOnly) {
  EXPECT_TRUE(ValidSiteName("zagreb-1"));
  EXPECT_TRUE(ValidSiteName("Split_Centar"));
  EXPECT_TRUE(ValidSiteName(std::string(64, 'a')));
  for (const std::string& bad : std::initializer_list<std::string>{
           "", "a/b", "a+", "a#", "a b", "hub", "čakovec", std::string(65, 'a')})
    EXPECT_FALSE(ValidSiteName(bad)) << bad;
}

constexpr const char* kDb = "6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6";

TEST(DatabaseId, LowerCaseUuidsOnly) {
  EXPECT_TRUE(ValidDatabaseId(kDb));
  for (const std::string& bad : std::initializer_list<std::string>{
           "", "6F1C2A9E-3B4D-4C5E-9F60-718293A4B5C6", "6f1c2a9e3b4d4c5e9f60718293a4b5c6",
           "6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c", "6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6a",
           "6f1c2a9e-3b4d-4c5e-9f60+718293a4b5c6", "6f1c2a9g-3b4d-4c5e-9f60-718293a4b5c6"})
    EXPECT_FALSE(ValidDatabaseId(bad)) << bad;
}

TEST(Key, RoundTripsAndRefusesWhatIsNoKey) {
  const std::string db = kDb;
  EXPECT_EQ(Key("zagreb-1", db, "call_records", 1742), "zagreb-1/" + db + "/call_records/1742");
  const auto parts = ParseKey("zagreb-1/" + db + "/call_records/1742");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->site, "zagreb-1");
  EXPECT_EQ(parts->database, db);
  EXPECT_EQ(parts->table, "call_records");
  EXPECT_EQ(parts->rowId, 1742);
  for (const std::string& bad : std::initializer_list<std::string>{
           "zagreb-1/call_records/1742",  // schema 1's form, without the database
           "zagreb-1/" + db + "/call_records", "zagreb-1/" + db + "/call_records/0",
           "zagreb-1/" + db + "/call_records/-3", "zagreb-1/" + db + "/call_records/12x",
           "zagreb-1/" + db + "/operator_log/3", "a b/" + db + "/call_records/1",
           "zagreb-1/not-a-database/call_records/1", "zagreb-1/" + db + "/call_records/1/2",
           "zagreb-1/" + db + "/call_records/99999999999999999999"})
    EXPECT_FALSE(ParseKey(bad)) << bad;
}

TEST(Topic, BuiltAndReadBack) {
  using Kind = TopicParts::Kind;
  struct Case {
    std::string topic;
    std::optional<Kind> kind;
    std::string site;
    std::string table;
  };
  const Case cases[] = {
      {RecordsTopic("s1", "wakeups"), Kind::kRecords, "s1", "wakeups"},
      {StatusTopic("s1"), Kind::kStatus, "s1", ""},
      {CommandsTopic("s1"), Kind::kCommands, "s1", ""},
      {ConfirmTopic("s1"), Kind::kConfirm, "s1", ""},
      {std::string(kHubStatusTopic), Kind::kHubStatus, "", ""},
      {"pbx/s1/records/operator_log", std::nullopt, "", ""},
      {"pbx/s1/other", std::nullopt, "", ""},
      {"pbx/s+1/status", std::nullopt, "", ""},
      {"xyz/s1/status", std::nullopt, "", ""},
      {"pbx/s1/records/wakeups/x", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const auto parts = ParseTopic(c.topic);
    ASSERT_EQ(parts.has_value(), c.kind.has_value()) << c.topic;
    if (!parts) continue;
    EXPECT_EQ(parts->kind, *c.kind) << c.topic;
    EXPECT_EQ(parts->site, c.site) << c.topic;
    EXPECT_EQ(parts->table, c.table) << c.topic;
  }
}

TEST(BrokerAddress, HostPortAndTls) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool tls;
  };
  const Case cases[] = {
      {"mqtt://127.0.0.1:1884", true, "127.0.0.1", 1884, false},
      {"mqtt://broker.example", true, "broker.example", 1883, false},
      {"mqtts://broker.example", true, "broker.example", 8883, true},
      {"mqtts://[::1]:8884/", true, "::1", 8884, true},
      {"mqtt://user:secret@host:1883", false, "", 0, false},
      {"http://host", false, "", 0, false},
      {"mqtt://host:0", false, "", 0, false},
      {"mqtt://host:70000", false, "", 0, false},
      {"mqtt://:1883", false, "", 0, false},
      {"mqtt://host/path", false, "", 0, false},
  };
  for (const Case& c : cases) {
    const auto url = ParseBrokerUrl(c.text);
    ASSERT_EQ(static_cast<bool>(url), c.ok) << c.text << ": " << url.problem();
    if (!url) {
      EXPECT_FALSE(url.problem().empty()) << c.text;
      continue;
    }
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->tls, c.tls);
  }
}

}  // namespace
}  // namespace pbx::chain
