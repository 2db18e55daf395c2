// SPDX-License-Identifier: Apache-2.0
#include "host/desk/desk.h"

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <filesystem>

#include "host/desk/room_list.h"

namespace pbx::host {

namespace {

// Every connection is a descriptor: the soft limit raised as far as the
// connections allowed need (and the hard limit lets).
void RaiseDescriptorLimit(unsigned connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // With the default of 2048 connections this asks for 2304; the extra 256 leave room for
  // descriptors that are not client connections, such as the database's.
  const rlim_t wanted = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= wanted) return;
  // Lowers the wish to the hard limit where there is one: 2304 wanted under a hard limit of 1024
  // gives 1024.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  // A failure is ignored: the desk then starts under the old limit.
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// The phase's numeric value is the index into the table, so a change to LinkPhase has to be
// repeated here at the same position. The static_assert compares just the number of names and
// would not notice two of them swapped.
const char* ApiPhaseName(LinkPhase phase) {
  // In the order of LinkPhase.
  static constexpr const char* kNames[] = {"starting",   "up",          "login_refused", "failing",
                                           "restarting", "port_closed", "store_failed",  "stopped"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(LinkPhase::kStopped) + 1);
  const auto index = static_cast<std::size_t>(phase);
  // A value outside the enumeration gives a name too, instead of a read past the table.
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

// Members are built in the order desk.h declares them, and that order matters: api_ keeps a
// reference to store_, server_ one to api_, and the limits and the rooms file are copied out
// before settings is moved into server_. The lambdas hold host by reference, so it has to outlive
// the desk.
Desk::Desk(const std::string& databasePath, Host& host, std::function<CivilTime()> now,
           std::string webRoot, std::optional<Accounts> accounts,
           const std::optional<TlsFiles>& tls, const DeskFiles& files, DeskSettings settings)
    : connections_(settings.limits.connections),
      workers_(settings.limits.workers),
      roomsFile_(settings.roomsFile),
      store_(databasePath, StoreOpen::kExisting),
      accounts_(std::move(accounts)),
      api_(store_, std::move(now),
           [&host] {
             // The counters are loaded one after the other while the link runs, so the set is not
             // a snapshot of one moment.
             const SessionCounts& c = host.counts();
             return LinkView{ApiPhaseName(host.phase()),
                             {{"calls", c.calls.load()},
                              {"wakeups", c.wakeups.load()},
                              {"room_status", c.roomStatus.load()},
                              {"alarms", c.alarms.load()},
                              {"alarm_acks", c.alarmAcks.load()},
                              {"class_reports", c.classReports.load()},
                              {"events", c.events.load()},
                              {"requests_done", c.requestsDone.load()},
                              {"requests_failed", c.requestsFailed.load()},
                              {"runs", c.runs.load()}}};
           }),
      server_(api_, std::move(webRoot), tls, std::move(settings)) {
  // The API gets a pointer into this object's own optional, which therefore must not be reset or
  // replaced while the desk exists.
  if (accounts_) api_.RequireLogin(&*accounts_);
  // One reading connection for each worker, so that workers need not wait for each other's reads;
  // at least one, even with workers or connections set to 0.
  api_.ReadFrom(databasePath, std::max(1u, connections_ > 0 ? workers_ : 1u));
  api_.Manage({files.tariffPath, [&host] { return host.tariff(); },
               [&host](std::shared_ptr<const Tariff> tariff) { host.UseTariff(std::move(tariff)); },
               accounts_ ? &*accounts_ : nullptr, files.usersPath});
}

// An empty string means the desk is serving. The room list comes first because the API must have
// it before the first request; if it cannot be loaded, its message is returned and nothing has
// been started.
std::string Desk::Start(const ListenAddress& address) {
  if (!roomsFile_.empty()) {
    try {
      api_.UseRoomList(LoadRoomList(roomsFile_));
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  // Before the server runs, since each client it accepts takes a descriptor.
  RaiseDescriptorLimit(connections_);
  return server_.Start(address);
}

// The options write straight into settings, which must stay alive until the command line is
// parsed. The defaults shown in the help are the values settings holds at this call. The worker
// count and the event ring's size get no option here.
void AddDeskOptions(CLI::App& run, DeskSettings& settings) {
  DeskLimits& l = settings.limits;
  run.add_option("--http-name", settings.names,
                 "a name the front desk is reached by besides its address (a request's Host "
                 "must be one of them); may be given more than once");
  run.add_option("--rooms", settings.roomsFile,
                 "the hotel's rooms for the board: a line EXTENSION FLOOR NAME each")
      ->check(CLI::ExistingFile);
  run.add_option("--http-login-body", l.loginBodyBytes, "bytes a login's body may have")
      ->capture_default_str()
      ->check(CLI::Range(256, 1 << 20));
  run.add_option("--http-body", l.bodyBytes, "bytes any other request's body may have")
      ->capture_default_str()
      ->check(CLI::Range(1024, 16 << 20));
  run.add_option("--http-json-depth", l.jsonDepth, "how deep a body's JSON may nest")
      ->capture_default_str()
      ->check(CLI::Range(2, 256));
  run.add_option("--http-header-bytes", l.headerBytes,
                 "bytes a request's line and headers may take (the memory of a connection)")
      ->capture_default_str()
      ->check(CLI::Range(4096, 1 << 20));
  run.add_option("--http-connections", l.connections, "connections the desk holds in all")
      ->capture_default_str()
      ->check(CLI::Range(16, 100000));
  run.add_option("--http-connections-per-address", l.connectionsPerAddress,
                 "connections one client address may hold")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  run.add_option("--http-idle-timeout", l.idleSeconds,
                 "seconds a connection may send nothing (a request's too) before it is closed")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  run.add_option("--http-streams", l.streams,
                 "event streams (open boards) the desk serves at once; more get 503")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
}

// For an executable in /usr/bin the first candidate is /usr/bin/../share/pbxhost/board. An empty
// directory skips it, as the path would otherwise start at the root. A path that cannot be
// examined counts as absent and does not throw.
std::string DefaultBoardDirectory(const std::string& executableDirectory) {
  std::error_code ignored;
  const std::string installed = executableDirectory + "/../share/pbxhost/board";
  if (!executableDirectory.empty() && std::filesystem::is_directory(installed, ignored))
    return installed;
  if (std::filesystem::is_directory(PBXHOST_BOARD_DIR, ignored)) return PBXHOST_BOARD_DIR;
  return {};
}

}  // namespace pbx::host
