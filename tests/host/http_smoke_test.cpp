// SPDX-License-Identifier: Apache-2.0
// The front desk over a real loopback socket: the server's side of the routes,
// the headers, the board's files, a live event stream and TLS. Real time: smoke.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "host/desk/http_server.h"
#include "http_client.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

using test::Request;

// A fixed clock keeps the times the desk works with independent of when the test runs.
constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

LinkView Up() {
  return LinkView{"up", {}};
}

TEST(HttpSmoke, LoopbackServer_AnswersTheApiTheBoardAndStreamsEvents) {
  test::TempDir dir;
  { std::ofstream(dir.File("index.html")) << "<!doctype html><title>board</title>"; }
  Store store(dir.File("desk.db"));
  Api api(
      store, [] { return kNow; }, Up);
  HttpServer server(api, dir.path());
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number is
  // read back from the server. An empty string from Start means success.
  ASSERT_EQ(server.Start({"127.0.0.1", 0}), "");
  const int port = server.port();

  const test::HttpReply link = Request(port, "GET", "/api/v1/link");
  EXPECT_EQ(link.status, 200);
  EXPECT_EQ(link.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(link.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(link.header("strict-transport-security"), "") << "HSTS only over TLS";

  const test::HttpReply queued =
      Request(port, "POST", "/api/v1/wakeups", R"({"extension": "101", "time": "06:30"})");
  // 202 says that the command was accepted into the queue, not that the exchange has carried it
  // out. The Location header names where to follow it, with number 1 as the first command of a new
  // database.
  EXPECT_EQ(queued.status, 202);
  EXPECT_EQ(queued.header("location"), "/api/v1/commands/1");

  const test::HttpReply refused = Request(port, "DELETE", "/api/v1/wakeups/x");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("content-type"), "application/problem+json");

  const test::HttpReply board = Request(port, "GET", "/");
  EXPECT_EQ(board.status, 200);
  EXPECT_NE(board.body.find("<title>board</title>"), std::string::npos);

  // A call stored while a client listens arrives as one event, with an id.
  const int events = test::ConnectTo(port);
  ASSERT_GE(events, 0);
  // The request is sent by hand because the stream has no end: the Request helper asks for the
  // connection to be closed and reads until that happens or its time is up.
  test::SendAll(events, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\n\r\n");
  // The call may be stored only after the stream has answered with its opening line. Stored
  // earlier, it could precede the subscription and the event would not be seen.
  const std::string opened = test::ReadUntil(events, ": open", std::chrono::seconds(5));
  ASSERT_NE(opened.find("text/event-stream"), std::string::npos) << opened;
  // The call goes straight into the store, not through the HTTP interface, so the event shows that
  // the stream follows the store.
  store.Add(CallRow{std::nullopt, "2024-03-10T11:00:00", 60, "101", 1, "4812345"}, kNow);
  const std::string received = test::ReadUntil(events, "event: call", std::chrono::seconds(10));
  close(events);
  EXPECT_NE(received.find("event: call\ndata: {"), std::string::npos) << received;
  EXPECT_NE(received.find("\nid: "), std::string::npos) << received;
  server.Stop();
}

// The output of a command, or "" when it cannot run.
std::string Output(const std::string& command) {
  // The pipe carries standard output alone, so a command whose error text matters has to redirect
  // it with 2>&1. The exit status is dropped; callers judge by the text.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// TLS with a certificate made for the test: the login works over it, plain HTTP
// and TLS 1.1 do not, and without a session nothing is read.
TEST(HttpSmoke, TlsServer_NeedsALoginAndSpeaksOnlyModernTls) {
  test::TempDir dir;
  const std::string cert = dir.File("cert.pem");
  const std::string key = dir.File("key.pem");
  // The -nodes option leaves the key without a passphrase, so the server can load it unattended.
  // The certificate is self-signed, which is why curl runs with -k below.
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 "
      "-keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl";
  Store store(dir.File("desk.db"));
  Accounts accounts;
  accounts.Set("marko", Role::kManager, "manager-password-1");
  Api api(
      store, [] { return kNow; }, Up);
  api.RequireLogin(&accounts);
  HttpServer server(api, "", TlsFiles{cert, key});
  ASSERT_EQ(server.Start({"127.0.0.1", 0, true}), "");
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  // These options print the response headers and discard the body, accept the self-signed
  // certificate and give up after 10 seconds, so the checks below look at status lines and
  // headers.
  const std::string curl = "curl -sk -m 10 -D - -o /dev/null ";

  const std::string anonymous = Output(curl + url + "/api/v1/rooms");
  EXPECT_NE(anonymous.find("HTTP/1.1 401"), std::string::npos) << anonymous;
  EXPECT_NE(anonymous.find("Strict-Transport-Security: max-age="), std::string::npos);
  const std::string login =
      Output(curl +
             "-H 'Content-Type: application/json' --data "
             "'{\"name\": \"marko\", \"password\": \"manager-password-1\"}' " +
             url + "/api/v1/login");
  EXPECT_NE(login.find("HTTP/1.1 200"), std::string::npos) << login;
  const std::size_t at = login.find("Set-Cookie: ");
  ASSERT_NE(at, std::string::npos) << login;
  // The cookie runs from behind the 12 characters of "Set-Cookie: " to the first semicolon. In
  // "Set-Cookie: a=b; HttpOnly" the semicolon is at 15, so 15 - 0 - 12 = 3 characters are taken:
  // a=b.
  const std::string cookie = login.substr(at + 12, login.find(';', at) - at - 12);
  EXPECT_NE(login.find("HttpOnly; Secure; SameSite=Strict"), std::string::npos) << login;
  const std::string rooms = Output(curl + "-H 'Cookie: " + cookie + "' " + url + "/api/v1/rooms");
  EXPECT_NE(rooms.find("HTTP/1.1 200"), std::string::npos) << rooms;

  // Plain HTTP sent to the TLS port may get no HTTP answer at all, which the helper reports as
  // status 0, so the check is just that it is not 200.
  const test::HttpReply plain = Request(server.port(), "GET", "/api/v1/rooms");
  EXPECT_NE(plain.status, 200);
  // A client that offers TLS 1.1 at most is refused the handshake; 1.2 is not.
  const auto handshake = [&](const char* version) {
    // Security level 0 lets the client itself offer TLS 1.1, so a refusal comes from the server.
    // Input from /dev/null ends the session right after the handshake.
    return Output("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " " +
                  version + " -cipher DEFAULT@SECLEVEL=0 </dev/null 2>&1");
  };
  const std::string old = handshake("-tls1_1");
  EXPECT_NE(old.find("no peer certificate available"), std::string::npos) << old;
  EXPECT_NE(old.find("Cipher is (NONE)"), std::string::npos) << old;
  // The same command with TLS 1.2 must succeed, which shows that the failure above is due to the
  // version and not to a broken command.
  const std::string modern = handshake("-tls1_2");
  EXPECT_NE(modern.find("Protocol  : TLSv1.2"), std::string::npos) << modern;
  server.Stop();
}

TEST(HttpSmoke, MissingCertificate_IsReportedAtStart) {
  test::TempDir dir;
  Store store(dir.File("desk.db"));
  Api api(
      store, [] { return kNow; }, Up);
  HttpServer server(api, "", TlsFiles{dir.File("none.pem"), dir.File("none.key")});
  // The files were never created. The constructor accepts the paths, and the problem comes back as
  // text from Start.
  EXPECT_EQ(server.Start({"127.0.0.1", 0, true}),
            "cannot read the TLS certificate or its private key");
}

TEST(HttpSmoke, TakenPort_IsReportedNotThrown) {
  test::TempDir dir;
  Store store(dir.File("desk.db"));
  Api api(
      store, [] { return kNow; }, Up);
  HttpServer first(api, "");
  ASSERT_EQ(first.Start({"127.0.0.1", 0}), "");
  HttpServer second(api, "");
  // The first server still holds the port while the second tries it. The text is checked up to the
  // colon because the port number changes from run to run.
  EXPECT_NE(second.Start({"127.0.0.1", first.port()}).find("cannot listen on 127.0.0.1:"),
            std::string::npos);
}

}  // namespace
}  // namespace pbx::host
