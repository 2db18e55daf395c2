// SPDX-License-Identifier: Apache-2.0
// The PMS link's figures (bench/pms.md), with pbxhost's own store on a real
// SQLite file (fsync on every commit, as the PMS thread runs it):
//
//  outage   10,000 calls stored by the exchange's link during a PMS outage of 24
//           virtual hours, then the PMS back: every call posted exactly once, in
//           order, with pbxhost restarted half-way through the drain; P# unique.
//  swap     a database swap of 500 rooms: into a fresh store (500 check-ins, their
//           commands queued) and again into the same store (a resynchronisation).
//  restart  the link alive again after the PMS interface restarted, in real time
//           over loopback: pbxhost connecting and listening, each start order.
//
// The outage and the swap run in virtual time (the link's bytes handed across in
// memory), so what they measure is pbxhost's work and its store's commits.
//
//   pbx_bench_pms [--calls N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "host/pms/exchange_feed.h"
#include "host/pms/pms_link.h"
#include "host/pms/pms_store.h"
#include "host/pms/queued_commands.h"
#include "host/store/store.h"
#include "pms/session.h"
#include "pms/tcp.h"
#include "pmssim/pms_side.h"

namespace pbx {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pbx-bench-pms-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::exit(1);
  return pattern;
}

// The two ends in virtual time: each one's output is the other's input.
struct Wire {
  pms::Instant now{0, pms::DateTime{2024, 3, 10, 8, 0, 0}};
  void Advance(std::int64_t ms) {
    now.ms += ms;
    now.local = pms::FromSeconds(pms::SecondsOf(now.local) + ms / 1000);
  }
  void Settle(pms::Endpoint& a, pms::Endpoint& b) {
    for (;;) {
      const std::string ab = a.TakeOutput();
      a.Written(now);
      const std::string ba = b.TakeOutput();
      b.Written(now);
      if (ab.empty() && ba.empty()) return;
      if (!ab.empty()) b.Receive(ab, now);
      if (!ba.empty()) a.Receive(ba, now);
    }
  }
  void Connect(pms::Endpoint& a, pms::Endpoint& b) {
    a.Connected(now);
    b.Connected(now);
    Settle(a, b);
  }
  void Tick(pms::Endpoint& a, pms::Endpoint& b, std::int64_t ms) {
    Advance(ms);
    a.Tick(now);
    b.Tick(now);
    Settle(a, b);
  }
};

// pbxhost's PMS thread over one database file.
struct Interface {
  Interface(const std::string& path, pms::EngineSettings engine)
      : store(path, host::StoreOpen::kExisting),
        pmsStore(store.db()),
        commands(store),
        feed(store.db(), pmsStore),
        session(Link(), std::move(engine), pmsStore, commands) {
    store.db().Exec("PRAGMA synchronous = FULL");
    feed.Begin();
  }
  static pms::LinkSettings Link() {
    pms::LinkSettings link;
    link.layouts = pms::InterfaceLayouts();
    return link;
  }
  host::Store store;
  host::SqlitePmsStore pmsStore;
  host::QueuedCommands commands;
  host::ExchangeFeed feed;
  pms::Session session;
};

pmssim::PmsOptions PmsWith(const std::vector<pmssim::Step>& steps) {
  pmssim::PmsOptions options;
  options.link.role = pms::LinkRole::kPms;
  options.link.weStart = true;
  options.steps = steps;
  return options;
}

// The dialled number of the i-th call: it tells the order at the PMS. (A literal
// added to a number's text trips GCC 12's false -Wrestrict at -O3.)
std::string Dialled(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "9%07d", i);
  return text;
}

std::vector<pmssim::Step> CheckIns(int rooms, int first) {
  std::vector<pmssim::Step> steps;
  for (int i = 0; i < rooms; ++i) {
    const std::string room = std::to_string(first + i);
    steps.push_back({0, "GI", {room, "R" + room, "Horvat,Ana", "HR"}});
  }
  return steps;
}

void Outage(int calls) {
  const std::string dir = TempDir();
  const std::string path = dir + "/pbxhost.db";
  host::Store link(path);
  pms::EngineSettings engine;
  engine.swapAtStart = pms::SwapAtStart::kNever;
  auto pbxhost = std::make_unique<Interface>(path, engine);
  pmssim::PmsSide pms(PmsWith(CheckIns(100, 101)), [](const std::string&) {});
  Wire wire;
  wire.Connect(pbxhost->session, pms);
  wire.Tick(pbxhost->session, pms, 1000);
  wire.Advance(60000);  // the calls start after the check-ins' minute
  pbxhost->session.Disconnected(wire.now);
  pms.Disconnected(wire.now);

  // The outage: a day of calls, stored by the exchange's link and fed on.
  const auto fed = Clock::now();
  const std::int64_t stepMs = 24LL * 3600 * 1000 / calls;
  for (int i = 0; i < calls; ++i) {
    wire.Advance(stepMs);
    const pms::DateTime at = wire.now.local;
    char start[32];
    std::snprintf(start, sizeof start, "%04d-%02d-%02dT%02d:%02d:00", at.year, at.month, at.day,
                  at.hour, at.minute);
    const host::CallRow row{std::nullopt, start,     30 + i % 300, std::to_string(101 + i % 100),
                            1 + i % 7,    Dialled(i)};
    link.Add(row, host::Charge{10 * (1 + i % 7), "EUR", "T1", "pulses"}, {});
    // The PMS thread's passes, a few hundred rows each.
    if (i % 500 == 499 || i + 1 == calls)
      while (pbxhost->feed.Feed(pbxhost->session.engine(), wire.now) > 0) {
      }
  }
  const double feedSeconds = Seconds(fed);
  const host::PostingCounts queued = host::CountPostings(pbxhost->store.db());
  if (std::getenv("PBX_BENCH_VERBOSE")) {
    host::Statement why(pbxhost->store.db(),
                        "SELECT state, answer, count(*) FROM pms_postings GROUP BY 1, 2");
    while (why.Step())
      std::fprintf(stderr, "%s %s %lld\n", why.Text(0).c_str(), why.Text(1).c_str(),
                   static_cast<long long>(why.Int(2)));
  }

  // The PMS back; pbxhost restarted when half is posted.
  const auto drained = Clock::now();
  pbxhost->session.Connected(wire.now);
  pms.Connected(wire.now);
  bool restarted = false;
  for (int idle = 0; idle < 100;) {
    pms::Session& session = pbxhost->session;
    const std::string ps = session.TakeOutput();
    session.Written(wire.now);
    if (!ps.empty()) pms.Receive(ps, wire.now);
    const std::string pa = pms.TakeOutput();
    pms.Written(wire.now);
    if (!restarted && pms.ledger().size() >= static_cast<std::size_t>(calls / 2)) {
      // pbxhost ends with its last posting sent: the PMS's answer never reaches it.
      restarted = true;
      if (std::getenv("PBX_BENCH_VERBOSE"))
        std::fprintf(stderr, "restart: ps %s pa %s\n", ps.c_str(), pa.c_str());
      pbxhost.reset();
      pms.Disconnected(wire.now);
      pbxhost = std::make_unique<Interface>(path, engine);
      pbxhost->session.Connected(wire.now);
      pms.Connected(wire.now);
      continue;
    }
    if (!pa.empty()) session.Receive(pa, wire.now);
    if (ps.empty() && pa.empty()) {
      wire.Advance(10);  // the bytes move in this loop, one exchange at a time
      session.Tick(wire.now);
      pms.Tick(wire.now);
      idle = pbxhost->pmsStore.NextPosting() ? 0 : idle + 1;
    }
  }
  const double drainSeconds = Seconds(drained);

  // Once each, in order, P# unique, every copy the same P#.
  std::set<std::string> numbers;
  bool inOrder = true;
  int copies = 0;
  for (std::size_t i = 0; i < pms.ledger().size(); ++i) {
    const pmssim::LedgerLine& line = pms.ledger()[i];
    numbers.insert(line.number);
    copies += line.copies - 1;
    if (line.dialled != Dialled(static_cast<int>(i))) inOrder = false;
  }
  const host::PostingCounts after = host::CountPostings(pbxhost->store.db());
  host::Statement distinct(pbxhost->store.db(),
                           "SELECT count(DISTINCT number), count(*) FROM pms_postings");
  distinct.Step();
  std::printf(
      "| outage of 24 h, %d calls | %lld queued while the PMS was away, fed in %.1f s "
      "(%.0f calls/s) | posted %zu in %.1f s (%.0f/s), pbxhost restarted half-way | "
      "%s; %zu P# at the PMS, %lld distinct of %lld in the store; %d sent again with its "
      "P# |\n",
      calls, static_cast<long long>(queued.queued), feedSeconds, calls / feedSeconds,
      pms.ledger().size(), drainSeconds, pms.ledger().size() / drainSeconds,
      inOrder && after.posted == calls ? "every call once, in order" : "NOT ONCE IN ORDER",
      numbers.size(), static_cast<long long>(distinct.Int(0)),
      static_cast<long long>(distinct.Int(1)), copies);
  std::filesystem::remove_all(dir);
}

void Swap(int rooms) {
  const std::string dir = TempDir();
  host::Store made(dir + "/pbxhost.db");
  pms::EngineSettings engine;
  engine.swapAtStart = pms::SwapAtStart::kNever;
  pmssim::PmsSide pms(PmsWith(CheckIns(rooms, 1001)), [](const std::string&) {});
  {
    // The PMS learns its guests: a first link whose check-ins go to another file.
    host::Store other(dir + "/other.db");
    Interface first(dir + "/other.db", engine);
    Wire wire;
    wire.Connect(first.session, pms);
    wire.Tick(first.session, pms, 1000);
    pms.Disconnected(wire.now);
  }
  engine.swapAtStart = pms::SwapAtStart::kFirst;
  Interface pbxhost(dir + "/pbxhost.db", engine);
  for (const char* what : {"into a fresh store", "again, the same guests"}) {
    Wire wire;
    const auto began = Clock::now();
    if (std::string(what) == "into a fresh store") {
      wire.Connect(pbxhost.session, pms);  // a fresh store asks for the swap itself
    } else {
      pbxhost.session.engine().RequestSwap(wire.now);
      wire.Settle(pbxhost.session, pms);
    }
    while (pbxhost.session.engine().swapping())
      wire.Tick(pbxhost.session, pms, 10);
    const double seconds = Seconds(began);
    host::Statement queued(pbxhost.store.db(), "SELECT count(*) FROM requests");
    queued.Step();
    std::printf(
        "| swap of %d rooms, %s | %zu guests in house, %lld exchange commands queued "
        "in all | %.2f s |\n",
        rooms, what, pbxhost.pmsStore.Guests().size(), static_cast<long long>(queued.Int(0)),
        seconds);
  }
  std::filesystem::remove_all(dir);
}

// A PMS in a thread of its own: listening or connecting, one connection at a time.
class RealPms {
 public:
  RealPms(bool listen, int port, bool pmsStarts) : port_(port) {
    pmssim::PmsOptions options;
    options.link.role = pms::LinkRole::kPms;
    options.link.weStart = pmsStarts;
    side_ = std::make_unique<pmssim::PmsSide>(options, [](const std::string&) {});
    std::string error;
    if (listen) listener_ = pms::ListenTcp({"127.0.0.1", static_cast<std::uint16_t>(port)}, error);
    up_ = Clock::now();  // listening, or about to connect
    thread_ = std::thread([this] { Run(); });
  }
  ~RealPms() {
    stop_ = true;
    thread_.join();
  }
  Clock::time_point up() const { return up_; }

 private:
  void Run() {
    std::string error;
    int fd = -1;
    while (fd < 0 && !stop_) {
      if (listener_ >= 0) {
        fd = pms::AcceptTcp(listener_, {}, 50, nullptr, nullptr);
      } else {
        fd = pms::ConnectTcp({"127.0.0.1", static_cast<std::uint16_t>(port_)}, error);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (listener_ >= 0) pms::CloseSocket(listener_);
    // Stopped: the connection is dropped without a link end, as by a crash.
    if (fd >= 0) pms::RunConnection(fd, *side_, stop_, nullptr, 20);
  }
  int listener_ = -1;
  int port_;
  std::unique_ptr<pmssim::PmsSide> side_;
  std::atomic<bool> stop_{false};
  Clock::time_point up_;
  std::thread thread_;
};

int FreePort() {
  std::string error;
  const int fd = pms::ListenTcp({"127.0.0.1", 0}, error);
  const int port = pms::LocalPort(fd);
  pms::CloseSocket(fd);
  return port;
}

double AliveAfter(host::PmsLink& link, Clock::time_point since) {
  while (link.View().state != "alive") {
    if (Seconds(since) > 60) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Seconds(since);
}

void Restart(bool pbxhostConnects, bool pmsStarts) {
  const std::string dir = TempDir();
  { host::Store made(dir + "/pbxhost.db"); }
  const int port = FreePort();
  host::PmsConfig config;
  (pbxhostConnects ? config.connect : config.listen) = "127.0.0.1:" + std::to_string(port);
  config.link.weStart = !pmsStarts;
  config.engine.swapAtStart = pms::SwapAtStart::kNever;
  std::FILE* quiet = std::getenv("PBX_BENCH_VERBOSE") ? stderr : std::fopen("/dev/null", "w");
  host::Console console(quiet);
  host::PmsLink link(config, dir + "/pbxhost.db", console);
  if (!link.Start().empty()) std::exit(1);
  double first = 0;
  double again = 0;
  {
    RealPms pms(pbxhostConnects, port, pmsStarts);
    first = AliveAfter(link, pms.up());
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the PMS interface is down
  {
    RealPms pms(pbxhostConnects, port, pmsStarts);
    again = AliveAfter(link, pms.up());
  }
  link.Stop();
  if (quiet != stderr) std::fclose(quiet);
  std::printf(
      "| PMS restart, pbxhost %s, %s starts the link | first start %.2f s | alive again "
      "%.2f s after the PMS was back (reconnect every %d ms) |\n",
      pbxhostConnects ? "connects" : "listens", pmsStarts ? "the PMS" : "pbxhost", first, again,
      config.reconnectMs);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pbx

int main(int argc, char** argv) {
  int calls = 10000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--calls") calls = std::atoi(argv[i + 1]);
  const std::string only = std::getenv("PBX_BENCH_ONLY") ? std::getenv("PBX_BENCH_ONLY") : "";
  std::printf("| figure | what | measured |\n|---|---|---|\n");
  if (only.empty() || only == "outage") pbx::Outage(calls);
  if (only.empty() || only == "swap") pbx::Swap(500);
  if (!only.empty() && only != "restart") return 0;
  for (const bool connects : {true, false})
    for (const bool pmsStarts : {true, false})
      pbx::Restart(connects, pmsStarts);
  return 0;
}
