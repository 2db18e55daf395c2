// SPDX-License-Identifier: Apache-2.0
// The forwarder against a real broker (mosquitto on a free loopback port, started
// and stopped here), the test playing the chain's centre with its own client: rows
// in order and gone on confirmation, a broker that goes away and comes back, rows
// sent again when no confirmation comes, a command delivered twice. Real time:
// smoke. Skipped, with the reason, where the mosquitto program is missing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "chain/mqtt_client.h"
#include "chain/names.h"
#include "host/checks.h"
#include "host/forward/forwarder.h"
#include "temp_dir.h"

extern char** environ;

namespace pbx::host::forward {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSite = "zagreb-1";
constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

std::string MosquittoProgram() {
  for (const char* path :
       {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto", "/usr/bin/mosquitto"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

// A port the system gave out and took back: free for the broker a moment later.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds within = 5s) {
  for (const auto end = std::chrono::steady_clock::now() + within;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return done();
}

bool PortAnswers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// mosquitto with a configuration of its own, no persistence, by its PID.
class Broker {
 public:
  Broker(std::string program, std::string dir)
      : program_(std::move(program)), dir_(std::move(dir)) {
    port_ = FreePort();
  }
  ~Broker() { Stop(); }
  bool Start() {
    const std::string conf = dir_ + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                        << "persistence false\nlog_dest none\n";
    const char* argv[] = {program_.c_str(), "-c", conf.c_str(), nullptr};
    if (posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0)
      return false;
    return WaitFor([this] { return PortAnswers(port_); });
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  int port() const { return port_; }

 private:
  std::string program_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// The centre: says it is online (again at each connect), collects the rows and
// confirms them when told to.
class Centre {
 public:
  explicit Centre(int port) {
    chain::BrokerSettings settings;
    settings.url = {"127.0.0.1", port, false};
    settings.clientId = "test-centre";
    settings.cleanSession = true;
    settings.minReconnectPause = 100ms;
    settings.maxReconnectPause = 300ms;
    chain::MqttHandlers handlers;
    handlers.connected = [this](bool) {
      client_->Subscribe("pbx/+/records/+", 1);
      client_->Publish(chain::kHubStatusTopic, R"({"schema":2,"state":"online"})", 1, true);
    };
    handlers.message = [this](std::string_view topic, std::string_view payload) {
      json row = json::parse(payload, nullptr, false);
      if (row.is_discarded()) return;
      std::lock_guard lock(mutex_);
      rows_.push_back(row);
      (void)topic;
      if (confirm_)
        Send(row["database"], json::array({{{"key", row["key"]}, {"seq", row["seq"]}}}));
    };
    client_ = std::make_unique<chain::MqttClient>(settings, handlers);
    client_->Start();
  }
  bool Ready() {
    return WaitFor([this] { return client_->connected(); });
  }
  void AutoConfirm(bool on) {
    std::lock_guard lock(mutex_);
    confirm_ = on;
  }
  // Each key with the seq it last came with.
  void Confirm(const std::vector<std::string>& keys) {
    json rows = json::array();
    std::string database;
    const std::vector<json> received = Rows();
    for (const std::string& key : keys) {
      const auto last = std::find_if(received.rbegin(), received.rend(),
                                     [&](const json& row) { return row["key"] == key; });
      if (last == received.rend()) continue;
      database = (*last)["database"];
      rows.push_back({{"key", key}, {"seq", (*last)["seq"]}});
    }
    Send(database, rows);
  }
  void Send(const std::string& database, const json& rows) {
    client_->Publish(
        chain::ConfirmTopic(kSite),
        json{{"schema", 2}, {"site", kSite}, {"database", database}, {"rows", rows}}.dump(), 1,
        false);
  }
  void Notice(const json& notice) {
    json payload = {{"schema", 2}, {"site", kSite}};
    payload.update(notice);
    client_->Publish(chain::ConfirmTopic(kSite), payload.dump(), 1, false);
  }
  std::vector<json> Rows() {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  std::size_t Count(const std::string& key) {
    std::size_t n = 0;
    for (const json& row : Rows())
      n += row["key"] == key ? 1 : 0;
    return n;
  }
  void Online(bool online) {
    client_->Publish(chain::kHubStatusTopic,
                     json{{"schema", 2}, {"state", online ? "online" : "offline"}}.dump(), 1, true);
  }
  void Command(const std::string& payload) {
    client_->Publish(chain::CommandsTopic(kSite), payload, 1, false);
  }

 private:
  std::unique_ptr<chain::MqttClient> client_;
  std::mutex mutex_;
  std::vector<json> rows_;
  bool confirm_ = true;
};

class ForwardSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = MosquittoProgram();
    if (program.empty()) GTEST_SKIP() << "no mosquitto program (Debian's mosquitto package)";
    broker_ = std::make_unique<Broker>(program, dir_.path());
    ASSERT_TRUE(broker_->Start()) << "mosquitto did not start on port " << broker_->port();
    store_ = std::make_unique<Store>(dir_.File("site.db"));
    centre_ = std::make_unique<Centre>(broker_->port());
    ASSERT_TRUE(centre_->Ready());
    console_.quiet = true;
  }
  void StartForwarder(std::chrono::milliseconds confirmTimeout = 60s, int window = kDefaultWindow) {
    ForwardSettings settings;
    settings.site = kSite;
    settings.broker.url = {"127.0.0.1", broker_->port(), false};
    settings.broker.minReconnectPause = 100ms;
    settings.broker.maxReconnectPause = 300ms;
    settings.confirmTimeout = confirmTimeout;
    settings.window = window;
    settings.pollEvery = 20ms;
    forwarder_ = std::make_unique<Forwarder>(
        dir_.File("site.db"), settings,
        [] {
          return LinkView{"up", "up", std::nullopt};
        },
        console_);
    ASSERT_EQ(forwarder_->Start(), std::nullopt);
  }
  void TearDown() override {
    if (forwarder_) forwarder_->Stop();
  }
  std::int64_t Outbox() { return store_->CountOutbox().entries; }
  std::string Key(const char* table, int id) {
    return chain::Key(kSite, store_->DatabaseId(), table, id);
  }
  void AddCalls(int n) {
    for (int i = 0; i < n; ++i)
      store_->Add(CallRow{std::nullopt, std::nullopt, 60 + calls_++, "101", 1, "4812345"}, kNow);
  }

  test::TempDir dir_;
  Console console_{stdout};
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Centre> centre_;
  std::unique_ptr<Forwarder> forwarder_;
  int calls_ = 0;
};

TEST_F(ForwardSmoke, Rows_PublishedInSeqOrder_AndGoneOnceConfirmed) {
  AddCalls(3);
  store_->AddLinkState(true, kNow);
  store_->Queue({"74", "215", {}, {}, {}}, kNow);
  StartForwarder();
  ASSERT_TRUE(WaitFor([&] { return centre_->Rows().size() >= 5; }));
  const std::vector<json> rows = centre_->Rows();
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    keys.push_back(rows[i]["key"]);
    if (i > 0) {
      EXPECT_LT(rows[i - 1]["seq"], rows[i]["seq"]);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{Key("call_records", 1), Key("call_records", 2),
                                            Key("call_records", 3), Key("link_states", 1),
                                            Key("requests", 1)}));
  EXPECT_TRUE(WaitFor([&] { return Outbox() == 0; }));
}

TEST_F(ForwardSmoke, BrokerDown_OutboxGrowsAndTheLinkStores_BrokerBack_Drains) {
  StartForwarder(1s);
  AddCalls(2);
  ASSERT_TRUE(WaitFor([&] { return Outbox() == 0; }));
  broker_->Stop();
  ASSERT_TRUE(WaitFor([&] { return !forwarder_->connected(); }));
  AddCalls(20);  // the link's writes go on as ever
  EXPECT_EQ(Outbox(), 20);
  EXPECT_EQ(store_->CountRows().calls, 22);
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(WaitFor([&] { return Outbox() == 0; }, 10s)) << Outbox() << " left";
  for (int id = 1; id <= 22; ++id)
    EXPECT_GE(centre_->Count(Key("call_records", id)), 1u) << id;
}

TEST_F(ForwardSmoke, NoConfirmation_SentAgainAfterTheTimeout) {
  centre_->AutoConfirm(false);
  StartForwarder(500ms);
  AddCalls(1);
  const std::string key = Key("call_records", 1);
  ASSERT_TRUE(WaitFor([&] { return centre_->Count(key) >= 2; }));
  EXPECT_EQ(store_->CountOutbox().unpublished, 0);  // the broker took it
  EXPECT_EQ(Outbox(), 1);                           // the centre did not confirm
  centre_->Confirm({key});
  EXPECT_TRUE(WaitFor([&] { return Outbox() == 0; }));
}

TEST_F(ForwardSmoke, AWindowOfUnconfirmedRows_AndAllOfThemAgainWhenTheCentreIsBack) {
  centre_->AutoConfirm(false);
  StartForwarder(60s, 3);
  AddCalls(5);
  const auto key = [this](int id) { return Key("call_records", id); };
  ASSERT_TRUE(WaitFor([&] { return centre_->Rows().size() >= 3; }));
  centre_->Confirm({key(1)});
  ASSERT_TRUE(WaitFor([&] { return centre_->Count(key(4)) == 1; }));
  EXPECT_EQ(centre_->Count(key(5)), 0u);  // 2, 3 and 4 fill the window
  centre_->Online(false);
  ASSERT_TRUE(WaitFor([&] { return !forwarder_->hubOnline(); }));
  centre_->Online(true);
  // Long before their confirm timeout: sent again because the centre came back.
  EXPECT_TRUE(WaitFor([&] {
    return centre_->Count(key(2)) >= 2 && centre_->Count(key(3)) >= 2 &&
           centre_->Count(key(4)) >= 2;
  }));
  EXPECT_EQ(centre_->Count(key(1)), 1u);
  EXPECT_EQ(centre_->Count(key(5)), 0u);
}

TEST_F(ForwardSmoke, CommandDeliveredTwice_QueuedOnce_ItsResultCarriesItsId) {
  StartForwarder();
  // Subscribed once the centre's retained status has come.
  ASSERT_TRUE(WaitFor([&] { return forwarder_->hubOnline(); }));
  const std::string close = R"({"schema":2,"id":"c-1","code":"74","extension":"215"})";
  centre_->Command(close);
  centre_->Command(close);
  centre_->Command(R"({"schema":2,"id":"c-2","code":"75","extension":"216"})");
  // A wake-up whose day the centre left to the site: the next 06:30 by this clock.
  centre_->Command(
      R"({"schema":2,"id":"c-3","code":"64","extension":"217","wakeup_time":"06:30"})");
  ASSERT_TRUE(WaitFor([&] { return store_->CentralKnown("c-3"); }));
  // Queued rows go to the centre at once (its "accepted"), with nothing else written.
  ASSERT_TRUE(WaitFor([&] { return centre_->Count(Key("requests", 3)) >= 1; }));
  const std::vector<RequestRow> queued = store_->Requests();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].request.extension, "215");
  EXPECT_EQ(queued[2].request.wakeupDate, NextDate(LocalNow(), *ParseClock("06:30")));
  // The driver ends the first: done, with the centre's id on its way back.
  const auto taken = store_->TakeOldestPending(kNow);
  ASSERT_TRUE(taken);
  store_->MarkDone(taken->id, kNow);
  ASSERT_TRUE(WaitFor([&] { return centre_->Count(Key("command_results", 1)) >= 1; }));
  for (const json& row : centre_->Rows()) {
    if (row["table"] == "requests" && row["id"] == 1) {
      EXPECT_EQ(row["row"]["central_id"], "c-1");
    }
    if (row["table"] != "command_results") continue;
    EXPECT_EQ(row["row"]["central_id"], "c-1");
    EXPECT_EQ(row["row"]["state"], "done");
    EXPECT_TRUE(row["row"]["result_code"].is_null());
  }
}

// A command the site cannot queue (a wake-up already past here, an extension that
// is no extension) comes back as one refused row with the site's reason, however
// often the centre sends it; one without a usable id is only logged.
TEST_F(ForwardSmoke, CommandRefused_OneRefusedRowWithItsReason_SentAgainOrNot) {
  StartForwarder();
  ASSERT_TRUE(WaitFor([&] { return forwarder_->hubOnline(); }));
  const std::string past =
      R"({"schema":2,"id":"c-9","code":"64","extension":"215","wakeup_date":"2020-01-01","wakeup_time":"06:30"})";
  centre_->Command(past);
  centre_->Command(past);
  centre_->Command(R"({"schema":2,"code":"74","extension":"215"})");
  centre_->Command(R"({"schema":2,"id":"c-10","code":"74","extension":"2x5"})");
  ASSERT_TRUE(WaitFor([&] { return centre_->Count(Key("command_results", 2)) >= 1; }));
  EXPECT_TRUE(store_->Requests().empty());
  Statement count(store_->db(), "SELECT count(*) FROM command_results");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.Int(0), 2);
  std::map<std::string, json> refused;
  for (const json& row : centre_->Rows())
    if (row["table"] == "command_results") refused[row["row"]["central_id"]] = row["row"];
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& [id, row] : refused) {
    EXPECT_EQ(row["state"], "refused") << id;
    EXPECT_TRUE(row["request_id"].is_null()) << id;
    EXPECT_FALSE(row["reason"].get<std::string>().empty()) << id;
  }
  EXPECT_NE(refused["c-9"]["reason"].get<std::string>().find("passed"), std::string::npos)
      << refused["c-9"]["reason"];
}

// A copy counted after the row's first publish gives it a new entry: the
// confirmation of the first entry leaves that one, which goes out with its count.
TEST_F(ForwardSmoke, ACopyCountedAfterThePublish_GoesAgainWithItsCount) {
  centre_->AutoConfirm(false);
  StartForwarder();
  AddCalls(1);
  const std::string key = Key("call_records", 1);
  ASSERT_TRUE(WaitFor([&] { return centre_->Count(key) == 1; }));
  const json first = centre_->Rows()[0];
  Statement(store_->db(), "UPDATE call_records SET copies = 2 WHERE id = 1").Run();
  ASSERT_TRUE(WaitFor([&] { return centre_->Count(key) == 2; }));
  const json again = centre_->Rows()[1];
  EXPECT_EQ(again["row"]["copies"], 2);
  EXPECT_GT(again["seq"], first["seq"]);
  centre_->Send(first["database"], json::array({{{"key", key}, {"seq", first["seq"]}}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Outbox(), 1);
  centre_->Confirm({key});
  EXPECT_TRUE(WaitFor([&] { return Outbox() == 0; }));
}

// The centre holds the site's name for another database: said in trouble() with
// the way out; the rows stay; the centre's adoption sends them at once.
TEST_F(ForwardSmoke, TheCentreHoldsTheNameForAnotherDatabase_RowsStayUntilAdopted) {
  centre_->AutoConfirm(false);
  StartForwarder();
  AddCalls(2);
  ASSERT_TRUE(WaitFor([&] { return centre_->Rows().size() >= 2; }));
  const std::string mine = store_->DatabaseId();
  const std::string theirs = "11111111-2222-4333-8444-555555555555";
  // Of another database under this name: none of this one's business.
  centre_->Notice(
      {{"database", theirs}, {"notice", "another_database"}, {"centre_database", mine}});
  centre_->Notice(
      {{"database", mine}, {"notice", "another_database"}, {"centre_database", theirs}});
  ASSERT_TRUE(
      WaitFor([&] { return forwarder_->troubleKind() == ForwardTrouble::kAnotherDatabase; }));
  const std::string said = forwarder_->trouble();
  EXPECT_NE(said.find("the centre holds site zagreb-1 for another database (" + theirs + ")"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("`pbxhub site adopt zagreb-1 " + mine + "`"), std::string::npos) << said;
  ASSERT_TRUE(WaitFor([&] {
    const auto state = store_->LoadForwardState();
    return state && state->trouble == said;
  }));
  EXPECT_EQ(Outbox(), 2);
  const std::size_t before = centre_->Rows().size();
  centre_->AutoConfirm(true);
  centre_->Notice({{"database", mine}, {"notice", "adopted"}});
  // Long before the confirm timeout (60 s): sent at once.
  ASSERT_TRUE(WaitFor([&] { return Outbox() == 0; }));
  EXPECT_GE(centre_->Rows().size(), before + 2);
  EXPECT_EQ(forwarder_->troubleKind(), ForwardTrouble::kNone);
  EXPECT_TRUE(WaitFor([&] {
    const auto state = store_->LoadForwardState();
    return state && !state->trouble;
  }));
}

// Rows the broker took that the centre, online, never confirms (a broker whose
// access list drops them says PUBACK all the same): said within the confirm
// timeout, cleared by the next confirmation.
TEST_F(ForwardSmoke, TakenButNeverConfirmed_SaidWithTheLikelyCause_ClearedByAConfirmation) {
  centre_->AutoConfirm(false);
  StartForwarder(1s);
  AddCalls(1);
  ASSERT_TRUE(WaitFor([&] { return centre_->Rows().size() == 1; }));
  ASSERT_TRUE(
      WaitFor([&] { return forwarder_->troubleKind() == ForwardTrouble::kUnconfirmed; }, 2s));
  const std::string said = forwarder_->trouble();
  EXPECT_NE(said.find("access list"), std::string::npos) << said;
  EXPECT_NE(said.find("pbx/zagreb-1/records/"), std::string::npos) << said;
  centre_->Confirm({Key("call_records", 1)});
  EXPECT_TRUE(WaitFor([&] { return forwarder_->troubleKind() == ForwardTrouble::kNone; }));
  EXPECT_TRUE(WaitFor([&] { return Outbox() == 0; }));
}

}  // namespace
}  // namespace pbx::host::forward
