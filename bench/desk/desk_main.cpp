// SPDX-License-Identifier: Apache-2.0
// The front desk under load, for bench/desk.md: its queries on a database (new or
// a year's), then the desk in a child process on loopback with boards (event
// streams) and idle connections open while clients use the API and records are
// stored; the child's CPU per stored record with a few boards open; its peak
// memory through a full CSV export and bodies that claim too much.
//
//   pbx_bench_desk --db FILE [--streams 300] [--idle 1000] [--clients 50]
//                  [--seconds 10] [--records 500] [--boards 5]
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "host/desk/http_server.h"
#include "http_client.h"

namespace {

using namespace pbx::host;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string db;
  int streams = 300;
  int idle = 1000;
  int clients = 50;
  int seconds = 10;
  int records = 500;
  int boards = 5;
};

CivilTime Now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

LinkView Up() {
  return LinkView{"up", {}};
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// Median and worst of 21 runs of a route, in-process.
void Route(Api& api, const std::string& target) {
  ApiRequest request{"GET", target, {}, {}, "127.0.0.1:8080", {}, {}, {}, {}, "127.0.0.1"};
  if (const std::size_t q = target.find('?'); q != std::string::npos) {
    request.path = target.substr(0, q);
    std::string rest = target.substr(q + 1);
    while (!rest.empty()) {
      const std::string pair = rest.substr(0, rest.find('&'));
      request.query.emplace(pair.substr(0, pair.find('=')), pair.substr(pair.find('=') + 1));
      rest = rest.find('&') == std::string::npos ? "" : rest.substr(rest.find('&') + 1);
    }
  }
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < 21; ++i) {
    const auto start = Clock::now();
    const ApiResponse r = api.Handle(request);
    times.push_back(Ms(Clock::now() - start));
    bytes = r.body.size();
    if (r.status != 200) std::printf("  %s: %d %s\n", target.c_str(), r.status, r.body.c_str());
  }
  std::printf("| `%s` | %.2f | %.2f | %zu |\n", target.c_str(), Percentile(times, 0.5),
              *std::max_element(times.begin(), times.end()), bytes);
}

// A desk of its own in a child process; its port, CPU and peak memory.
class Child {
 public:
  Child(const std::string& db, unsigned streams) {
    int up[2];
    int down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
      Store store(db, StoreOpen::kExisting);
      Api api(store, Now, Up);
      api.ReadFrom(db, 4);
      DeskSettings settings;
      settings.limits.streams = streams;
      settings.limits.connections = 4000;
      HttpServer server(api, "", std::nullopt, settings);
      int port = server.Start({"127.0.0.1", 0}).empty() ? server.port() : 0;
      if (write(up[1], &port, sizeof port) != sizeof port) _exit(1);
      char byte;
      while (read(down[0], &byte, 1) > 0) {
      }
      server.Stop();
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    stop_ = down[1];
    if (read(up[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(up[0]);
  }
  ~Child() {
    close(stop_);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // Seconds on a CPU so far, over every thread (schedstat: nanoseconds).
  double Cpu() const {
    double seconds = 0;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "schedstat");
      double ns = 0;
      if (stat >> ns) seconds += ns / 1e9;
    }
    return seconds;
  }
  long PeakKib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int port_ = 0;
};

// A called number of its own for every record: a record like the last one would
// be taken for the exchange sending it again.
std::string Number(int i) {
  static int serial = 0;
  return "48" + std::to_string(++serial * 1000 + i % 1000);
}

std::string StreamRequest(int port) {
  return "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::vector<int> OpenStreams(int port, int count, int firstAddress) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const std::string from =
        "127.0." + std::to_string(firstAddress + i / 50) + "." + std::to_string(1 + i % 50);
    const int fd = pbx::host::test::ConnectTo(port, from.c_str());
    if (fd < 0) continue;
    pbx::host::test::SendAll(fd, StreamRequest(port));
    fds.push_back(fd);
  }
  return fds;
}

int CountEvents(int fd, std::chrono::milliseconds wait) {
  const std::string text = pbx::host::test::ReadUntil(fd, "\x01", wait);
  if (std::getenv("PBX_BENCH_DEBUG")) std::fprintf(stderr, "%s\n", text.substr(0, 600).c_str());
  int n = 0;
  for (std::size_t at = text.find("event: call"); at != std::string::npos;
       at = text.find("event: call", at + 1))
    ++n;
  return n;
}

void Crowd(const Options& o, Store& writer) {
  Child desk(o.db, static_cast<unsigned>(o.streams));
  const int port = desk.port();
  std::vector<int> streams = OpenStreams(port, o.streams, 10);
  std::vector<int> idle;
  for (int i = 0; i < o.idle; ++i) {
    const std::string from = "127.1." + std::to_string(i / 50) + "." + std::to_string(1 + i % 50);
    const int fd = pbx::host::test::ConnectTo(port, from.c_str());
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::atomic<bool> done{false};
  std::atomic<int> errors{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(o.clients));
  std::vector<std::thread> clients;
  for (int c = 0; c < o.clients; ++c) {
    clients.emplace_back([&, c] {
      int i = 0;
      while (!done) {
        const char* target = i++ % 2 == 0 ? "/api/v1/link" : "/api/v1/rooms";
        const auto start = Clock::now();
        const int status = pbx::host::test::Request(port, "GET", target).status;
        latencies[static_cast<std::size_t>(c)].push_back(Ms(Clock::now() - start));
        if (status != 200) ++errors;
      }
    });
  }
  int written = 0;
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  while (Clock::now() < end) {
    writer.Add(CallRow{std::nullopt, IsoDateTime(Now()), 60, "101", 1, Number(written)}, Now());
    ++written;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  for (std::thread& t : clients)
    t.join();
  std::vector<double> all;
  for (const auto& l : latencies)
    all.insert(all.end(), l.begin(), l.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last tick's events
  int complete = 0;
  for (const int fd : streams)
    complete += CountEvents(fd, std::chrono::milliseconds(20)) >= written;
  std::printf("| %zu | %zu | %d | %zu | %.1f | %.1f | %.1f | %d | %d of %zu | %d |\n",
              streams.size(), idle.size(), o.clients, all.size(), Percentile(all, 0.5),
              Percentile(all, 0.99), all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()),
              errors.load(), complete, streams.size(), written);
  for (const int fd : streams)
    close(fd);
  for (const int fd : idle)
    close(fd);
}

void CpuPerRecord(const Options& o, Store& writer) {
  Child desk(o.db, 16);
  std::vector<int> boards = OpenStreams(desk.port(), o.boards, 200);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = desk.Cpu();
  const auto start = Clock::now();
  for (int i = 0; i < o.records; ++i) {
    writer.Add(CallRow{std::nullopt, IsoDateTime(Now()), 60, "101", 1, Number(i)}, Now());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu = desk.Cpu() - before;
  int complete = 0;
  for (const int fd : boards)
    complete += CountEvents(fd, std::chrono::milliseconds(20)) >= o.records;
  std::printf("| %d | %d | %.1f s | %.3f ms | %d of %d |\n", o.boards, o.records,
              Ms(Clock::now() - start) / 1000, cpu * 1000 / o.records, complete, o.boards);
  for (const int fd : boards)
    close(fd);
}

void PeakMemory(const Options& o) {
  Child desk(o.db, 16);
  const long start = desk.PeakKib();
  // A full export, read and dropped as it comes.
  const int fd = pbx::host::test::ConnectTo(desk.port());
  pbx::host::test::SendAll(fd, "GET /api/v1/calls?format=csv HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(desk.port()) + "\r\nConnection: close\r\n\r\n");
  std::size_t bytes = 0;
  char buffer[65536];
  const auto begin = Clock::now();
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    bytes += static_cast<std::size_t>(n);
  close(fd);
  const double exportS = Ms(Clock::now() - begin) / 1000;
  const long afterExport = desk.PeakKib();
  // Forty bodies at once that claim 400 MB each and try to send 64 MB.
  std::vector<std::thread> attacks;
  for (int i = 0; i < 40; ++i) {
    attacks.emplace_back([&] {
      const int a = pbx::host::test::ConnectTo(desk.port());
      timeval limit{2, 0};
      setsockopt(a, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      pbx::host::test::SendAll(
          a, "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(desk.port()) +
                 "\r\nContent-Type: application/json\r\nContent-Length: 419430400\r\n\r\n");
      const std::string piece(65536, '[');
      for (int k = 0; k < 1024 && pbx::host::test::SendAll(a, piece); ++k) {
      }
      close(a);
    });
  }
  for (std::thread& t : attacks)
    t.join();
  std::printf("| %ld | %zu MB in %.1f s | %ld | %ld |\n", start / 1024, bytes >> 20, exportS,
              afterExport / 1024, desk.PeakKib() / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--db") o.db = value;
    if (name == "--streams") o.streams = std::stoi(value);
    if (name == "--idle") o.idle = std::stoi(value);
    if (name == "--clients") o.clients = std::stoi(value);
    if (name == "--seconds") o.seconds = std::stoi(value);
    if (name == "--records") o.records = std::stoi(value);
    if (name == "--boards") o.boards = std::stoi(value);
  }
  if (o.db.empty()) {
    std::fprintf(stderr, "usage: pbx_bench_desk --db FILE [--streams N] [--idle N] ...\n");
    return 64;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Store store(o.db);  // brings the file to this schema first
  {
    Api api(store, Now, Up);
    const std::string day = IsoDate(Now());
    std::printf("| route | median ms | worst ms | bytes |\n|---|---:|---:|---:|\n");
    for (const std::string& target :
         {std::string("/api/v1/rooms"), std::string("/api/v1/link"),
          "/api/v1/calls?extension=101&since=" + IsoDate(AddDays(Now(), -7)),
          "/api/v1/calls?extension=101&since=" + IsoDate(AddDays(Now(), -7)) + "&until=" + day,
          "/api/v1/calls?since=" + day + "T23:59", std::string("/api/v1/calls")})
      Route(api, target);
  }
  std::printf(
      "\n| streams | idle | clients | requests | p50 ms | p99 ms | worst ms | errors | "
      "streams with every event | records |\n|---:|---:|---:|---:|---:|---:|---:|---:|---|"
      "---:|\n");
  Crowd(o, store);
  std::printf(
      "\n| boards | records | over | CPU per record | boards with every event |\n"
      "|---:|---:|---:|---:|---|\n");
  CpuPerRecord(o, store);
  std::printf(
      "\n| peak MiB at start | full CSV export | peak MiB after it | peak MiB after 40 "
      "bodies of 400 MB |\n|---:|---|---:|---:|\n");
  PeakMemory(o);
  return 0;
}
