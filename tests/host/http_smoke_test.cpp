// SPDX-License-Identifier: Apache-2.0
// The front desk over a real loopback socket: cpp-httplib's side of the routes,
// the headers, the board's files and a live event stream. Real time: smoke.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "host/desk/http_server.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

TEST(HttpSmoke, LoopbackServer_AnswersTheApiTheBoardAndStreamsEvents) {
  test::TempDir dir;
  { std::ofstream(dir.File("index.html")) << "<!doctype html><title>board</title>"; }
  Store store(dir.File("desk.db"));
  Api api(
      store, [] { return kNow; },
      [] {
        return LinkView{"up", {}};
      });
  HttpServer server(api, dir.path());
  ASSERT_EQ(server.Start({"127.0.0.1", 0}), "");
  httplib::Client client("127.0.0.1", server.port());

  const auto link = client.Get("/api/v1/link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 200);
  EXPECT_EQ(link->get_header_value("X-Content-Type-Options"), "nosniff");

  const auto queued = client.Post("/api/v1/wakeups", R"({"extension": "101", "time": "06:30"})",
                                  "application/json");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 202);
  EXPECT_EQ(queued->get_header_value("Location"), "/api/v1/commands/1");

  const auto refused = client.Delete("/api/v1/wakeups/x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/problem+json");

  const auto board = client.Get("/");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->status, 200);
  EXPECT_NE(board->body.find("<title>board</title>"), std::string::npos);

  // A call stored while a client listens arrives as one event.
  std::string received;
  std::thread listener([&] {
    httplib::Client events("127.0.0.1", server.port());
    events.set_read_timeout(10, 0);
    events.Get("/api/v1/events", [&](const char* data, std::size_t size) {
      received.append(data, size);
      return received.find("event: call") == std::string::npos;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  store.Add(CallRow{std::nullopt, "2024-03-10T11:00:00", 60, "101", 1, "4812345"}, kNow);
  listener.join();
  EXPECT_NE(received.find("event: call\ndata: {"), std::string::npos) << received;
  server.Stop();
}

// TLS with a certificate made for the test: the login works over it, plain HTTP
// does not, and without a session nothing is read.
TEST(HttpSmoke, TlsServer_NeedsALoginAndSpeaksOnlyTls) {
  test::TempDir dir;
  const std::string cert = dir.File("cert.pem");
  const std::string key = dir.File("key.pem");
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 "
      "-keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl";
  Store store(dir.File("desk.db"));
  Accounts accounts;
  accounts.Set("marko", Role::kManager, "manager-password-1");
  Api api(
      store, [] { return kNow; },
      [] {
        return LinkView{"up", {}};
      });
  api.RequireLogin(&accounts);
  HttpServer server(api, "", TlsFiles{cert, key});
  ASSERT_EQ(server.Start({"127.0.0.1", 0, true}), "");

  httplib::SSLClient client("127.0.0.1", server.port());
  client.enable_server_certificate_verification(false);
  const auto anonymous = client.Get("/api/v1/rooms");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  const auto login =
      client.Post("/api/v1/login", R"({"name": "marko", "password": "manager-password-1"})",
                  "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  const std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly; Secure; SameSite=Strict"), std::string::npos) << cookie;
  const auto rooms = client.Get("/api/v1/rooms", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rooms->status, 200);

  httplib::Client plain("127.0.0.1", server.port());
  plain.set_read_timeout(2, 0);
  const auto refused = plain.Get("/api/v1/rooms");
  EXPECT_TRUE(!refused || refused->status != 200);
  server.Stop();
}

TEST(HttpSmoke, MissingCertificate_IsReportedAtStart) {
  test::TempDir dir;
  Store store(dir.File("desk.db"));
  Api api(
      store, [] { return kNow; },
      [] {
        return LinkView{"up", {}};
      });
  HttpServer server(api, "", TlsFiles{dir.File("none.pem"), dir.File("none.key")});
  EXPECT_EQ(server.Start({"127.0.0.1", 0, true}),
            "cannot read the TLS certificate or its private key");
}

TEST(HttpSmoke, TakenPort_IsReportedNotThrown) {
  test::TempDir dir;
  Store store(dir.File("desk.db"));
  Api api(
      store, [] { return kNow; },
      [] {
        return LinkView{"up", {}};
      });
  HttpServer first(api, "");
  ASSERT_EQ(first.Start({"127.0.0.1", 0}), "");
  HttpServer second(api, "");
  EXPECT_NE(second.Start({"127.0.0.1", first.port()}).find("cannot listen on 127.0.0.1:"),
            std::string::npos);
}

}  // namespace
}  // namespace pbx::host
