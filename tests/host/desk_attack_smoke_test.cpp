// SPDX-License-Identifier: Apache-2.0
// The front desk against clients that would take it down or around its checks:
// bodies too big or too deep, headers too long, names that rebind, text that is
// not UTF-8, methods it has not, and crowds of streams and idle connections. The
// server runs on loopback, in a child process where its peak memory is read.
// Real time: smoke.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "host/desk/http_server.h"
#include "http_client.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

using test::HttpReply;

constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

LinkView Up() {
  return LinkView{"up", {}};
}

// The peak resident memory of a process in KiB (VmHWM).
long PeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A desk in a child process of its own, on a database in a temporary directory.
class ChildDesk {
 public:
  explicit ChildDesk(const std::string& dir) {
    int toParent[2];
    int toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toParent[0]);
      close(toChild[1]);
      int port = 0;
      {
        Store store(dir + "/desk.db");
        Api api(
            store, [] { return kNow; }, Up);
        HttpServer server(api, "");
        if (server.Start({"127.0.0.1", 0}).empty()) port = server.port();
        if (write(toParent[1], &port, sizeof port) != sizeof port) _exit(1);
        char byte;
        while (read(toChild[0], &byte, 1) > 0) {
        }
        server.Stop();
      }
      _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    stop_ = toChild[1];
    if (read(toParent[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(toParent[0]);
  }
  ~ChildDesk() {
    if (pid_ <= 0) return;
    close(stop_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int port_ = 0;
};

struct Attack {
  const char* what;
  std::string request;      // up to the end of the headers, or beyond
  std::string body;         // sent after the headers (a start of a body that claims more)
  int status;               // 0: the connection is closed without an answer
  const char* header = "";  // a header the answer must have
};

std::string Head(int port, const std::string& line, const std::string& headers = {}) {
  return line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
}

std::vector<Attack> Attacks(int port) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string host = ":" + std::to_string(port);
  const auto withHost = [&](const std::string& name) {
    return "GET /api/v1/rooms HTTP/1.1\r\nHost: " + name + "\r\n";
  };
  return {
      {"a login of 400 MB",
       Head(port, "POST /api/v1/login", json + "Content-Length: 419430400\r\n"),
       std::string(1000, 'x'), 413},
      {"a login just over 4 KiB",
       Head(port, "POST /api/v1/login", json + "Content-Length: 4097\r\n"), "", 413},
      {"40 MB of brackets",
       Head(port, "POST /api/v1/wakeups", json + "Content-Length: 41943040\r\n"),
       std::string(4096, '['), 413},
      {"a body without a length past the limit",
       Head(port, "POST /api/v1/wakeups", json + "Transfer-Encoding: chunked\r\n"),
       "10000\r\n" + std::string(0x10000, '[') + "\r\n10000\r\n" + std::string(0x10000, '[') +
           "\r\n0\r\n\r\n",
       0},
      {"brackets nested 40 deep", Head(port, "POST /api/v1/wakeups", json),
       std::string(40, '[') + std::string(40, ']'), 400},
      {"headers of 100 KB",
       Head(port, "GET /api/v1/link", "X-Pad: " + std::string(100000, 'a') + "\r\n"), "", 431},
      {"a path of 100 KB", Head(port, "GET /api/v1/" + std::string(100000, 'a')), "", 414},
      {"a rebinding name after a loopback prefix", withHost("127.0.0.1.evil.example" + host), "",
       403},
      {"a rebinding name after 127.", withHost("127.evil.example" + host), "", 403},
      {"a foreign name", withHost("evil.example" + host), "", 403},
      {"a loopback name without the port", withHost("127.0.0.1"), "", 403},
      {"localhost with the port", withHost("localhost" + host), "", 200},
      {"an Origin of a rebinding name",
       Head(port, "GET /api/v1/rooms", "Origin: http://127.0.0.1.evil.example" + host + "\r\n"), "",
       403},
      {"an Origin of null", Head(port, "GET /api/v1/rooms", "Origin: null\r\n"), "", 403},
      {"an Origin of the desk",
       Head(port, "GET /api/v1/rooms", "Origin: http://127.0.0.1" + host + "\r\n"), "", 200},
      {"a path that is not UTF-8", Head(port, "GET /api/v1/%FF%FE"), "", 400},
      {"a query that is not UTF-8", Head(port, "GET /api/v1/calls?extension=%C0%AF"), "", 400},
      {"a method the desk has not", Head(port, "BREW /api/v1/rooms"), "", 405, "allow"},
      {"HEAD of a resource", Head(port, "HEAD /api/v1/link"), "", 200},
      {"a POST to the event stream", Head(port, "POST /api/v1/events", json), "{}", 405, "allow"},
  };
}

HttpReply Send(int port, const Attack& attack) {
  const int fd = test::ConnectTo(port);
  if (fd < 0) return {};
  test::SendAll(
      fd, attack.request +
              (attack.request.find("Content-Length") == std::string::npos &&
                       attack.request.find("chunked") == std::string::npos && !attack.body.empty()
                   ? "Content-Length: " + std::to_string(attack.body.size()) + "\r\n"
                   : "") +
              "Connection: close\r\n\r\n");
  test::SendAll(fd, attack.body);
  const std::string raw = test::ReadUntil(fd, "", std::chrono::seconds(10));
  close(fd);
  return test::ParseReply(raw);
}

// Sends the attack's headers and then its body over and over, up to `bytes`,
// until the desk closes the connection.
void Flood(int port, const Attack& attack, std::size_t bytes) {
  const int fd = test::ConnectTo(port);
  if (fd < 0) return;
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  test::SendAll(fd, attack.request + "\r\n");
  const std::string piece = attack.request.find("chunked") != std::string::npos
                                ? "10000\r\n" + std::string(0x10000, '[') + "\r\n"
                                : std::string(0x10000, '[');
  for (std::size_t sent = 0; sent < bytes && test::SendAll(fd, piece); sent += piece.size()) {
  }
  close(fd);
}

TEST(DeskAttackSmoke, EveryAttackGetsItsAnswerAndMemoryStaysFlat) {
  test::TempDir dir;
  ChildDesk desk(dir.path());
  ASSERT_GT(desk.port(), 0);
  const long before = PeakKib(desk.pid());
  for (const Attack& attack : Attacks(desk.port())) {
    SCOPED_TRACE(attack.what);
    const HttpReply reply = Send(desk.port(), attack);
    EXPECT_EQ(reply.status, attack.status) << reply.body;
    if (*attack.header != '\0') {
      EXPECT_NE(reply.header(attack.header), "");
    }
    if (reply.status >= 400 && reply.status != 431 && reply.status != 414) {
      EXPECT_EQ(reply.header("content-type"), "application/problem+json") << reply.body;
    }
  }
  // The body attacks forty at a time, each trying to send 64 MB.
  std::vector<std::thread> crowd;
  const std::vector<Attack> attacks = Attacks(desk.port());
  for (int i = 0; i < 40; ++i) {
    crowd.emplace_back(
        [&, i] { Flood(desk.port(), attacks[static_cast<std::size_t>(i % 4)], 64 << 20); });
  }
  for (std::thread& t : crowd)
    t.join();
  const long after = PeakKib(desk.pid());
  ASSERT_GT(before, 0);
  // The bodies claimed or tried are gigabytes in all; the desk may grow by a few buffers.
  EXPECT_LT(after - before, 16 * 1024)
      << "peak " << before << " KiB before, " << after << " KiB after";
  RecordProperty("peak_kib_before", static_cast<int>(before));
  RecordProperty("peak_kib_after", static_cast<int>(after));
}

void RaiseDescriptors() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A loopback address of its own for every `per` connections, so that a crowd
// stays under the limit per address.
std::string From(int index, int per) {
  return "127.0.1." + std::to_string(1 + index / per);
}

class DeskCrowdSmoke : public testing::Test {
 protected:
  static DeskSettings Crowd() {
    DeskSettings settings;
    settings.limits.streams = 300;
    return settings;
  }
  void SetUp() override {
    RaiseDescriptors();
    ASSERT_EQ(server.Start({"127.0.0.1", 0}), "");
  }
  void TearDown() override {
    for (const int fd : open)
      close(fd);
    server.Stop();
  }
  // A connection held open, from its own address; -1 when refused.
  int Hold(int index, const std::string& request = {}) {
    const int fd = test::ConnectTo(server.port(), From(index, 25).c_str());
    if (fd >= 0) open.push_back(fd);
    if (fd >= 0 && !request.empty()) test::SendAll(fd, request);
    return fd;
  }
  std::string Stream() const {
    return "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
           "\r\n\r\n";
  }

  test::TempDir dir;
  Store store{dir.File("desk.db")};
  Store writer{dir.File("desk.db")};  // the link's own connection
  Api api{store, [] { return kNow; }, Up};
  HttpServer server{api, "", std::nullopt, Crowd()};
  std::vector<int> open;
};

// 300 boards and 50 clients of the API at once: every request answered, every
// board gets the call, and the 301st board is told to come back.
TEST_F(DeskCrowdSmoke, ThreeHundredStreamsAndFiftyClients_AllServed) {
  std::vector<int> streams;
  for (int i = 0; i < 300; ++i) {
    const int fd = Hold(i, Stream());
    ASSERT_GE(fd, 0) << i;
    streams.push_back(fd);
  }
  for (const int fd : streams)
    ASSERT_NE(test::ReadUntil(fd, ": open", std::chrono::seconds(10)).find(": open"),
              std::string::npos);
  const HttpReply refused = test::Request(server.port(), "GET", "/api/v1/events");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "5");

  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        good += test::Request(server.port(), "GET", "/api/v1/link").status == 200;
    });
  }
  writer.Add(CallRow{std::nullopt, "2024-03-10T11:00:00", 60, "101", 1, "4812345"}, kNow);
  for (std::thread& t : clients)
    t.join();
  EXPECT_EQ(good, 500);
  int got = 0;
  for (const int fd : streams)
    got += test::ReadUntil(fd, "event: call", std::chrono::seconds(10)).find("event: call") !=
           std::string::npos;
  EXPECT_EQ(got, 300);
}

// 1,000 connections that never send a byte leave the API as quick as ever; one
// address may hold no more than its limit.
TEST_F(DeskCrowdSmoke, ThousandIdleConnections_LeaveTheApiAnswering) {
  for (int i = 0; i < 1000; ++i)
    ASSERT_GE(Hold(i), 0) << i;
  const auto start = std::chrono::steady_clock::now();
  const HttpReply link = test::Request(server.port(), "GET", "/api/v1/link");
  EXPECT_EQ(link.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // One address over its limit: the connections past it are closed at once.
  std::vector<int> crowd;
  for (int i = 0; i < 80; ++i) {
    const int fd = test::ConnectTo(server.port(), "127.0.2.1");
    if (fd < 0) continue;
    open.push_back(fd);
    crowd.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int closed = 0;
  for (const int fd : crowd) {
    char byte;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, 0) == 0) ++closed;
  }
  EXPECT_EQ(closed, 80 - 64);
}

}  // namespace
}  // namespace pbx::host
