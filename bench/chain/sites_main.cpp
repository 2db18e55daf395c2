// SPDX-License-Identifier: Apache-2.0
// N hotels in one process for the chain's scale figure: each site is a pbxhost
// store (its own SQLite file) fed with a busy day of the traffic generator's
// records, and pbxhost's own forwarder publishing it to one broker. The driver is
// not in the loop (its cost is in the line-rate figures): the records enter the
// store through the same call the link makes, so the outbox, the forwarder, the
// broker and pbxhub are what is measured.
//
//   pbx_bench_chain_sites --sites N --broker URL --dir DIR [--paced SECONDS] [--seed S]
//
// Without --paced every store holds its whole day before the forwarders start (a
// site coming back after an outage): the throughput. With --paced the day's
// records are committed as their moments come, the day compressed into SECONDS,
// with the forwarders running: the delay from a site's commit to the centre's.
// Prints the rows stored and the seconds until every outbox was empty; the
// delays are read from PostgreSQL by bench/chain/run.py.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/forward/forwarder.h"
#include "host/link/ole_time.h"
#include "host/service/console.h"
#include "host/store/store.h"
#include "sim/lib/host_view.h"
#include "sim/lib/traffic.h"

namespace {

using Clock = std::chrono::steady_clock;

// A busy conference hotel: pbxsim's "busy" profile.
constexpr pbxsim::TrafficProfile kBusy{.callsPerHour = 240.0,
                                       .roomStatusPerHour = 60.0,
                                       .alarmsPerHour = 6.0,
                                       .classReportsPerHour = 6.0,
                                       .floors = 8,
                                       .roomsPerFloor = 60};

struct Options {
  int sites = 1;
  std::string broker;
  std::string dir;
  double pacedSeconds = 0;  // 0: the whole day stored before forwarding
  std::uint32_t seed = 1;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--sites")
      o.sites = std::max(1, std::atoi(value));
    else if (name == "--broker")
      o.broker = value;
    else if (name == "--dir")
      o.dir = value;
    else if (name == "--paced")
      o.pacedSeconds = std::atof(value);
    else if (name == "--seed")
      o.seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
  }
  return o;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = line.find(',', from);
    fields.push_back(line.substr(from, comma - from));
    if (comma == std::string::npos) return fields;
    from = comma + 1;
  }
}

// "YYYY-MM-DD HH:MM" as the store keeps a date-time.
std::string Iso(const std::string& time) {
  return time.substr(0, 10) + "T" + time.substr(11, 5) + ":00";
}

// One generated record into the store, as the link would post it.
// True: a new row (the store keeps one row for records of the same content).
bool StoreRecord(pbx::host::Store& store, const pbxsim::Record& record,
                 const pbx::host::CivilTime& now) {
  const std::vector<std::string> f = Split(pbxsim::HostView(record));
  if (f.size() < 7) return false;
  const std::string& kind = f[0];
  const std::string& extension = f[1];
  if (kind == "11") {
    pbx::host::CallRow call;
    call.callDate = f[2].substr(0, 10) + "T00:00:00";
    call.start = Iso(f[2]);
    call.durationSeconds = std::atoll(f[3].c_str());
    call.extension = extension;
    call.meterPulses = std::atoll(f[4].c_str());
    call.calledNumber = f[5];
    return store.Add(call, now);
  } else if (kind == "21") {
    return store.Add(
        pbx::host::RoomStatusRow{kind, Iso(f[2]), Iso(f[2]), extension, f[6].substr(0, 3),
                                 f[6].size() > 4 ? f[6].substr(4) : std::string()},
        now);
  } else if (kind == "23") {
    return store.Add(pbx::host::AlarmAckRow{kind, Iso(f[2]), Iso(f[2]), extension}, now);
  } else if (kind == "22") {
    return store.Add(pbx::host::AlarmRow{kind, Iso(f[2]), Iso(f[2]), extension, f[6]}, now);
  } else if (kind == "28" || kind == "29") {
    return store.Add(
        pbx::host::WakeupRow{kind, Iso(f[2]), std::nullopt, extension, std::nullopt, f[6]}, now);
  } else if (kind == "13") {
    return store.Add(pbx::host::ClassRow{kind, std::nullopt, extension, f[6]}, now);
  }
  return false;
}

std::int64_t OutboxRows(const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM outbox", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      rows = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  const auto url = pbx::chain::ParseBrokerUrl(options.broker);
  const std::string& error = url.problem();
  if (!url || options.dir.empty()) {
    std::fprintf(stderr,
                 "usage: %s --sites N --broker URL --dir DIR [--paced SECONDS] [--seed S]%s%s\n",
                 argv[0], error.empty() ? "" : ": ", error.c_str());
    return 64;
  }
  const pbx::host::CivilTime now = pbx::host::LocalNow();
  const std::int64_t dayStart = pbxsim::MsFromDateTime({now.year, now.month, now.day, 0, 0, 0});
  pbx::host::Console console(stderr);
  console.quiet = true;

  struct Site {
    std::string name;
    std::string path;
    std::vector<pbxsim::Record> day;
    std::unique_ptr<pbx::host::Store> store;
    std::unique_ptr<pbx::host::forward::Forwarder> forwarder;
  };
  std::vector<Site> sites(static_cast<std::size_t>(options.sites));
  std::atomic<std::size_t> records{0};
  for (int i = 0; i < options.sites; ++i) {
    Site& site = sites[static_cast<std::size_t>(i)];
    site.name = "bench-" + std::to_string(i + 1);
    site.path = options.dir + "/" + site.name + ".db";
    site.day = pbxsim::GenerateTraffic(options.seed + static_cast<std::uint32_t>(i), dayStart,
                                       dayStart + pbxsim::kMsPerDay, kBusy);
    site.store = std::make_unique<pbx::host::Store>(site.path);
    if (options.pacedSeconds <= 0) {
      // The stored day, filled quickly: what is measured is its forwarding.
      site.store->db().Exec("PRAGMA synchronous=OFF");
      for (const pbxsim::Record& record : site.day)
        records += StoreRecord(*site.store, record, now) ? 1 : 0;
      site.store->db().Exec("PRAGMA synchronous=FULL");
    }
  }

  const auto started = Clock::now();
  for (Site& site : sites) {
    pbx::host::forward::ForwardSettings settings;
    settings.site = site.name;
    settings.broker.url = *url;
    settings.pbxhostVersion = "bench";
    settings.driverVersion = "none";
    site.forwarder = std::make_unique<pbx::host::forward::Forwarder>(
        site.path, settings,
        [] {
          return pbx::host::forward::LinkView{"up", "connected", std::nullopt};
        },
        console);
    if (const pbx::common::Problem problem = site.forwarder->Start()) {
      std::fprintf(stderr, "%s: %s\n", site.name.c_str(), problem->c_str());
      return 1;
    }
  }

  std::vector<std::thread> feeders;
  if (options.pacedSeconds > 0) {
    const double scale = options.pacedSeconds * 1000.0 / static_cast<double>(pbxsim::kMsPerDay);
    for (Site& site : sites) {
      feeders.emplace_back([&site, &records, scale, dayStart, started, now] {
        for (const pbxsim::Record& record : site.day) {
          const auto due =
              started +
              std::chrono::microseconds(static_cast<std::int64_t>(
                  static_cast<double>(std::max<std::int64_t>(0, record.timeMs - dayStart)) * scale *
                  1000.0));
          std::this_thread::sleep_until(due);
          records += StoreRecord(*site.store, record, now) ? 1 : 0;
        }
      });
    }
  }
  for (std::thread& feeder : feeders)
    feeder.join();

  // Until every outbox is empty: the centre has confirmed every row.
  for (;;) {
    bool empty = true;
    for (const Site& site : sites)
      empty = empty && OutboxRows(site.path) == 0;
    if (empty) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (Site& site : sites)
    site.forwarder->Stop();
  std::printf("sites %d records %zu seconds %.3f\n", options.sites, records.load(), seconds);
  return 0;
}
