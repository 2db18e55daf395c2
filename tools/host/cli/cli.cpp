// SPDX-License-Identifier: Apache-2.0
#include "host/cli/cli.h"

#include <CLI/CLI.hpp>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "chain/names.h"
#include "host/checks.h"
#include "host/cli/demo.h"
#include "host/cli/report.h"
#include "host/cli_choice.h"
#include "host/desk/desk.h"
#include "host/exit_codes.h"
#include "host/link/settings.h"
#include "host/service/alerts.h"
#include "host/service/metrics.h"
#include "host/service/service.h"
#include "host/store/retention.h"
#include "host/tariff/tariff.h"
#include "pbxdriver/pbxdriver_version.h"
#include "serial/device.h"

namespace pbx::host {

namespace {

// ---- argument checks: CLI11 reports their messages and exits nonzero ----

const CLI::Validator kExtension([](std::string& text) { return ExtensionProblem(text); }, "EXT",
                                "extension");

const CLI::Validator kClock([](std::string& text) { return ClockProblem(text); }, "HH:MM", "clock");

const CLI::Validator kDate([](std::string& text) { return DateProblem(text); }, "YYYY-MM-DD",
                           "date");

const CLI::Validator kSince([](std::string& text) { return SinceProblem(text); },
                            "DATE[THH:MM[:SS]]", "since");

const CLI::Validator kClassDigit([](std::string& text) { return ClassProblem(text); }, "N",
                                 "class");

const CLI::Validator kLogCount(
    [](std::string& text) -> std::string {
      if (text.empty() || text.size() > 7 ||
          text.find_first_not_of("0123456789") != std::string::npos)
        return "not a number: '" + text + "' (give a count of lines, 0 to 1000000)";
      return std::stoi(text) <= 1000000 ? "" : "at most 1000000 lines, not " + text;
    },
    "N", "count");

const CLI::Validator kDevicePath(
    [](std::string& text) -> std::string {
      return text.empty() ? "the device path is empty; give the serial port, e.g. /dev/ttyUSB0"
                          : "";
    },
    "PATH", "device");

const Choices<Role> kRoles = {{"desk", Role::kDesk}, {"manager", Role::kManager}};

const Choices<Parity> kParities = {{"none", Parity::kNone},
                                   {"odd", Parity::kOdd},
                                   {"even", Parity::kEven},
                                   {"mark", Parity::kMark},
                                   {"space", Parity::kSpace}};
const Choices<FlowControl> kFlows = {{"none", FlowControl::kNone},
                                     {"xonxoff", FlowControl::kXonXoff},
                                     {"rtscts", FlowControl::kRtsCts},
                                     {"dtrdsr", FlowControl::kDtrDsr}};
const Choices<ControlLine> kLines = {{"dtr", ControlLine::kDtr}, {"rts", ControlLine::kRts}};
const Choices<CallFormat> kFormats = {
    {"table", CallFormat::kTable}, {"csv", CallFormat::kCsv}, {"json", CallFormat::kJson}};
const Choices<bool> kOnOff = {{"on", true}, {"off", false}};

// ---- queuing ----

// Only `run` and the demo make a database; a command or report given a path
// where there is none (a mistyped --db) says so and writes nothing.
bool DatabaseThere(const std::string& db, CliEnvironment& env) {
  if (std::filesystem::exists(db)) return true;
  env.err << "pbxhost: no database at " << db << "; start `pbxhost run` first or check --db\n";
  return false;
}

int QueueCommand(const std::string& db, const NewRequest& request, const std::string& what,
                 CliEnvironment& env) {
  if (!DatabaseThere(db, env)) return exitcode::kNoInput;
  Store store(db, StoreOpen::kExisting);
  const std::int64_t id = store.Queue(request, env.now());
  env.out << "queued request " << id << ": " << what << " (a running link sends it)\n";
  return exitcode::kOk;
}

// A new password, asked twice without echo on a terminal; read as one line from a
// pipe (for scripts). Empty when the two differ or nothing came.
std::string AskPassword(const std::string& name, CliEnvironment& env) {
  if (isatty(STDIN_FILENO) == 0) {
    std::string line;
    std::getline(std::cin, line);
    return line;
  }
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string first;
  std::string second;
  env.err << "password for " << name << ": " << std::flush;
  std::getline(std::cin, first);
  env.err << "\nagain: " << std::flush;
  std::getline(std::cin, second);
  env.err << '\n';
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (first != second) {
    env.err << "pbxhost: the two passwords differ\n";
    return {};
  }
  return first;
}

int AddUser(const std::string& path, const std::string& name, Role role, CliEnvironment& env) {
  Accounts accounts = std::filesystem::exists(path) ? Accounts::Load(path) : Accounts();
  const std::string password = AskPassword(name, env);
  if (const std::string problem = PasswordProblem(password); !problem.empty()) {
    env.err << "pbxhost: " << problem << '\n';
    return exitcode::kDataError;
  }
  accounts.Set(name, role, password);
  accounts.Save(path);
  env.out << "user " << name << " (" << RoleName(role) << ") saved in " << path << '\n';
  return exitcode::kOk;
}

// The accounts of the front desk: the file given, else the default one when it is
// there; none: the desk is open to whoever reaches the loopback address.
int LoadRunAccounts(const std::optional<std::string>& given, std::optional<Accounts>& accounts,
                    CliEnvironment& env) {
  const std::string path = given.value_or(kDefaultUsersPath);
  if (!given && !std::filesystem::exists(path)) return exitcode::kOk;
  try {
    accounts = Accounts::Load(path);
  } catch (const std::runtime_error& e) {
    env.err << "pbxhost: " << e.what() << '\n';
    return exitcode::kConfig;
  }
  return exitcode::kOk;
}

// The tariff of `run`: the file given, else the default one when it is there; a
// file that is there but wrong stops the run before it starts.
int LoadRunTariff(const std::optional<std::string>& given, HostOptions& host, CliEnvironment& env) {
  const std::string path = given.value_or(kDefaultTariffPath);
  if (!given && !std::filesystem::exists(path)) return exitcode::kOk;
  try {
    host.tariff = std::make_shared<const Tariff>(LoadTariff(path));
  } catch (const TariffError& e) {
    env.err << "pbxhost: " << e.what() << '\n';
    return exitcode::kConfig;
  }
  return exitcode::kOk;
}

// ---- the checks of `run` before anything is made ----

// The forwarder's settings from run's options (each checked on its own already):
// the site is required, TLS files only with mqtts://, a client certificate with
// its key, a password only for a user. The password is read from its file or the
// environment, never from the command line.
int ForwardSettingsOf(const std::string& url, const std::optional<std::string>& site,
                      const std::string& ca, const std::string& cert, const std::string& key,
                      const std::optional<std::string>& user, const std::string& passwordFile,
                      std::optional<forward::ForwardSettings>& out, CliEnvironment& env) {
  std::string problem;
  forward::ForwardSettings settings;
  settings.broker.url = *chain::ParseBrokerUrl(url, &problem);
  if (!site) {
    env.err << "pbxhost: --forward needs --site, this hotel's name in the chain\n";
    return exitcode::kUsage;
  }
  settings.site = *site;
  if (!settings.broker.url.tls && !(ca.empty() && cert.empty() && key.empty())) {
    env.err << "pbxhost: --forward-ca, --forward-cert and --forward-key need an mqtts:// "
               "address\n";
    return exitcode::kUsage;
  }
  if (cert.empty() != key.empty()) {
    env.err << "pbxhost: --forward-cert and --forward-key go together\n";
    return exitcode::kUsage;
  }
  if (!passwordFile.empty() && !user) {
    env.err << "pbxhost: --forward-password-file needs --forward-user\n";
    return exitcode::kUsage;
  }
  // A password over plain MQTT crosses the network in clear: only to a broker on
  // this machine.
  const std::string& host = settings.broker.url.host;
  const bool loopback = host == "localhost" || host == "::1" || host.starts_with("127.");
  if (user && !settings.broker.url.tls && !loopback &&
      (!passwordFile.empty() || std::getenv(forward::kPasswordVariable) != nullptr)) {
    env.err << "pbxhost: the broker's password goes only over mqtts:// (TLS), or to a broker on "
               "this machine, not in clear to "
            << host << '\n';
    return exitcode::kUsage;
  }
  settings.broker.caFile = ca;
  settings.broker.certFile = cert;
  settings.broker.keyFile = key;
  settings.broker.user = user;
  if (user) {
    settings.broker.password =
        chain::ReadSecret(passwordFile, forward::kPasswordVariable, &problem);
    if (!problem.empty()) {
      env.err << "pbxhost: " << problem << '\n';
      return exitcode::kConfig;
    }
  }
  out = std::move(settings);
  return exitcode::kOk;
}

// The device: a path that is there must be a terminal; one that is not there yet
// is waited for (a service may start before its adapter is plugged in).
int CheckRunDevice(const std::string& device, CliEnvironment& env) {
  const DeviceCheck check = CheckDevice(device);
  switch (check.state) {
    case DeviceState::kTerminal:
      return exitcode::kOk;
    case DeviceState::kMissing:
      env.err << "pbxhost: " << check.reason << "; waiting for it\n";
      return exitcode::kOk;
    case DeviceState::kInUse:
      env.err << "pbxhost: " << check.reason << '\n';
      return exitcode::kBusy;
    case DeviceState::kNotTerminal:
    case DeviceState::kOther:
      break;
  }
  env.err << "pbxhost: " << check.reason << "; --device must name a serial port\n";
  return exitcode::kConfig;
}

// The database must take writes: a file made read-only (or immutable) is refused
// at the start rather than found out at the first record.
int CheckRunDatabase(Store& store, CliEnvironment& env) {
  try {
    if (store.db().ReadOnly()) throw SqliteError("the file is read-only", 8 /*SQLITE_READONLY*/);
    store.ProbeWrite();
  } catch (const SqliteError& e) {
    constexpr int kFull = 13;  // SQLITE_FULL: the link waits for space instead
    if (e.code() == kFull) return exitcode::kOk;
    env.err << "pbxhost: cannot write the database " << store.path() << ": " << e.what()
            << "; `pbxhost run` needs a database it can write\n";
    return exitcode::kCannotWrite;
  }
  return exitcode::kOk;
}

// Unix seconds as ISO local time; nullopt for 0 (never).
std::optional<std::string> LocalIso(std::int64_t unix) {
  if (unix <= 0) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm local{};
  localtime_r(&t, &local);
  return IsoDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec});
}

// The WAL is checkpointed beyond this many frames (about 1 MB); the link's own
// connection only beyond the backstop (40 MB), when nothing else did.
constexpr int kCheckpointFrames = 256;
constexpr int kWalBackstopFrames = 10000;

// A heartbeat older than this is a run that no longer lives (it beats every 5 s).
constexpr double kStaleBeatSeconds = 15;
constexpr auto kBeatEvery = std::chrono::seconds(5);

// `status`: the link's health from its heartbeat row, for a person or a monitor.
int PrintStatus(Store& store, int portNumber, bool json, CliEnvironment& env) {
  const std::optional<Heartbeat> beat = store.LastBeat(portNumber);
  const CivilTime now = env.now();
  const std::optional<CivilTime> beatAt = beat ? ParseDateTime(beat->beatAt) : std::nullopt;
  const double age = beatAt ? (ToOle(now).value - ToOle(*beatAt).value) * 86400.0 : 1e9;
  std::string state;
  int code = 0;
  if (!beat || beat->phase == "stopped" || age > kStaleBeatSeconds) {
    state = "no run";
    code = 2;
  } else if (beat->storeFailed) {
    state = "store failed";
    code = 3;
  } else if (beat->phase == "up") {
    state = "up";
  } else {
    state = beat->phase;
    code = 1;
  }
  std::error_code ignored;
  std::uintmax_t bytes = std::filesystem::file_size(store.path(), ignored);
  if (const auto wal = std::filesystem::file_size(store.path() + "-wal", ignored); !ignored)
    bytes += wal;
  const std::int64_t pending = store.PendingCount();
  // Forwarding: the outbox's size, and what the forwarder last saw of the broker
  // and the centre (none when it never ran).
  const OutboxCounts outbox = store.CountOutbox();
  const std::optional<ForwardState> forward = store.LoadForwardState();
  const auto text = [](const std::optional<std::string>& t) { return t.value_or("-"); };
  const auto quoted = [](const std::optional<std::string>& t) {
    return t ? JsonString(*t) : std::string("null");
  };
  if (json) {
    env.out << "{\"state\": " << JsonString(state) << ", \"exit\": " << code
            << ", \"pid\": " << (beat ? std::to_string(beat->pid) : "null")
            << ", \"beat_at\": " << quoted(beat ? std::optional(beat->beatAt) : std::nullopt)
            << ", \"last_record_at\": " << quoted(beat ? beat->lastRecordAt : std::nullopt)
            << ", \"last_answer_at\": " << quoted(beat ? beat->lastAnswerAt : std::nullopt)
            << ", \"pending_commands\": " << pending << ", \"store_bytes\": " << bytes
            << ", \"database_id\": " << JsonString(store.DatabaseId())
            << ", \"outbox\": " << outbox.entries
            << ", \"outbox_unpublished\": " << outbox.unpublished << ", \"forward\": ";
    if (forward) {
      env.out << "{\"site\": " << JsonString(forward->site)
              << ", \"broker\": " << JsonString(forward->broker)
              << ", \"connected\": " << (forward->connected ? "true" : "false")
              << ", \"hub_online\": " << (forward->hubOnline ? "true" : "false")
              << ", \"trouble\": " << quoted(forward->trouble)
              << ", \"at\": " << JsonString(forward->at) << "}";
    } else {
      env.out << "null";
    }
    env.out << "}\n";
    return code;
  }
  env.out << "link:             " << state;
  if (beat && code != 2) env.out << " (pid " << beat->pid << ")";
  env.out << "\nlast heartbeat:   " << (beat ? beat->beatAt : "-")
          << "\nlast record:      " << text(beat ? beat->lastRecordAt : std::nullopt)
          << "\nlast answer:      " << text(beat ? beat->lastAnswerAt : std::nullopt)
          << "\npending commands: " << pending << "\nstore:            " << store.path() << " ("
          << bytes << " bytes)\ndatabase id:      " << store.DatabaseId()
          << "\noutbox:           " << outbox.entries << " rows (" << outbox.unpublished
          << " not yet published)\nforward:          ";
  if (forward) {
    env.out << "site " << forward->site << " to " << forward->broker << ": broker "
            << (forward->connected ? "connected" : "not connected") << ", centre "
            << (forward->hubOnline ? "online" : "offline") << " (at " << forward->at << ")\n";
    if (forward->trouble) env.out << "centre trouble:   " << *forward->trouble << '\n';
  } else {
    env.out << "off\n";
  }
  return code;
}

// The loaded driver's version from its file's name (libpbxdriver.so.0.2.0, the
// link followed); this program's own when the name carries none.
std::string DriverVersion(const std::string& libraryPath) {
  std::error_code ignored;
  const std::string name = std::filesystem::canonical(libraryPath, ignored).filename().string();
  const std::size_t so = name.rfind(".so.");
  if (ignored || so == std::string::npos) return PBXDRIVER_VERSION_STRING;
  const std::string version = name.substr(so + 4);
  const bool numbers =
      !version.empty() && version.find_first_not_of("0123456789.") == std::string::npos;
  return numbers ? version : std::string(PBXDRIVER_VERSION_STRING);
}

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string LockHolder(pid_t pid) {
  return pid > 0 ? DescribeProcess(pid) : std::string("another process");
}

// Prunes what is older than the settings keep: at the start and once a day.
void Prune(Store& store, const LinkConfig& config, const RunRetention& keep,
           const std::string& traceDir, Console& console) {
  const CivilTime now = LocalNow();
  try {
    const int rows = store.PruneLog(KeepFrom(now, keep.logKeepDays));
    if (rows > 0) {
      console.Line("pbxhost: pruned " + std::to_string(rows) + " operator log lines older than " +
                   std::to_string(keep.logKeepDays) + " days");
    }
  } catch (const std::exception& e) {
    console.Line(std::string("pbxhost: cannot prune the operator log: ") + e.what(),
                 Priority::kWarning);
  }
  if (traceDir.empty()) return;
  const int files = PruneTraceFiles(traceDir, config.driver.portNumber, now, keep.traceKeepDays);
  if (files > 0) {
    console.Line("pbxhost: deleted " + std::to_string(files) + " trace files older than " +
                 std::to_string(keep.traceKeepDays) + " days in " + traceDir);
  }
}

}  // namespace

std::string CheckPassword(const char* password) {
  if (password == nullptr) return {};
  const std::string_view text(password);
  if (text.size() > kMaxPasswordLength) {
    return std::string(kPasswordVariable) + " holds " + std::to_string(text.size()) +
           " characters; the exchange takes at most 10";
  }
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) {
      return std::string(kPasswordVariable) + " may hold only printable ASCII characters";
    }
  }
  return {};
}

int RunLink(const LinkConfig& given, const std::optional<std::string>& passwordVariable,
            CliEnvironment& env, const RunRetention& keep, const RunAlerts& alerts,
            const std::optional<std::string>& httpListen, std::optional<Accounts> accounts,
            const DeskFiles& files, const std::optional<forward::ForwardSettings>& forward) {
  LinkConfig config = given;
  if (passwordVariable) {
    const char* value = std::getenv(passwordVariable->c_str());
    if (value == nullptr) {
      env.err << "pbxhost: the environment variable " << *passwordVariable
              << " (named by --password-env) is not set\n";
      return exitcode::kConfig;
    }
    setenv(kPasswordVariable, value, 1);
    config.host.passwordVariable = *passwordVariable;
  }
  const char* password = std::getenv(kPasswordVariable);
  if (const std::string problem = CheckPassword(password); !problem.empty()) {
    env.err << "pbxhost: " << problem << '\n';
    return exitcode::kConfig;
  }
  if (const int rc = CheckRunDevice(config.serial.device, env); rc != exitcode::kOk) return rc;

  // One run per device, whatever path names it: the serial programs' lock file of
  // the resolved device, and this program's lock of its device number (the
  // exclusive open of the port stops all but root).
  const FileName device = ResolveFile(config.serial.device);
  DeviceLock deviceLock;
  std::string lockNote;
  if (const std::string holder =
          deviceLock.Acquire(config.serial.lockDir, device.resolved, lockNote);
      !holder.empty()) {
    env.err << "pbxhost: " << config.serial.device << " is in use: " << holder << '\n';
    return exitcode::kBusy;
  }
  if (!lockNote.empty()) env.err << "pbxhost: note: " << lockNote << '\n';
  RunLock deviceNumberLock;
  pid_t holder = 0;
  if (const std::string name = DeviceNumberLockName(device);
      !name.empty() && deviceNumberLock.Acquire(config.serial.lockDir + "/" + name, holder) ==
                           std::optional(false)) {
    env.err << "pbxhost: " << config.serial.device << " is in use: " << LockHolder(holder)
            << " runs the link of the same device (" << device.resolved << ")\n";
    return exitcode::kBusy;
  }

  std::unique_ptr<Store> opened;
  try {
    opened = std::make_unique<Store>(config.databasePath);
  } catch (const SqliteError& e) {
    env.err << "pbxhost: cannot write the database " << config.databasePath << ": " << e.what()
            << "; `pbxhost run` needs a database it can write\n";
    return exitcode::kCannotWrite;
  }
  Store& status = *opened;
  if (const int rc = CheckRunDatabase(status, env); rc != exitcode::kOk) return rc;
  // One run per database file and port number: two would take each other's
  // commands. The lock beside the resolved file, and one of its identity in the
  // lock directory (a hard link or a bind mount of the same file).
  const std::string port = "COM" + std::to_string(config.driver.portNumber);
  const FileName database = ResolveFile(config.databasePath);
  RunLock databaseLock;
  RunLock databaseIdentityLock;
  const std::string identityLock = DatabaseLockName(database, port);
  if (databaseLock.Acquire(database.resolved + "." + port + ".lock", holder) ==
          std::optional(false) ||
      (!identityLock.empty() &&
       databaseIdentityLock.Acquire(config.serial.lockDir + "/" + identityLock, holder) ==
           std::optional(false))) {
    env.err << "pbxhost: " << LockHolder(holder) << " runs the link of " << config.databasePath
            << " with port number " << config.driver.portNumber << " already\n";
    return exitcode::kBusy;
  }
  // The outbox is kept only while the site forwards; turned on, it takes the rows
  // stored meanwhile, in the order they came.
  try {
    status.KeepOutbox(forward.has_value());
  } catch (const SqliteError& e) {
    env.err << "pbxhost: cannot write the database " << config.databasePath << ": " << e.what()
            << '\n';
    return exitcode::kCannotWrite;
  }
  // Two runs with one port number write one trace file: allowed, but said.
  RunLock traceLock;
  const std::string traceDir = ChooseTraceDirectory(
      keep.traceDir, std::getenv(kTraceDirVariable), std::getenv("STATE_DIRECTORY"),
      std::filesystem::path(database.resolved).parent_path().string());
  // The driver reads it at every trace line; set before its thread starts.
  if (!traceDir.empty()) setenv(kTraceDirVariable, traceDir.c_str(), 1);
  if (!traceDir.empty() &&
      traceLock.Acquire(traceDir + "/.pbxhost-" + port + ".lock", holder) == std::optional(false)) {
    env.err << "pbxhost: warning: " << LockHolder(holder) << " also runs with port number "
            << config.driver.portNumber << ": both write the trace files " << traceDir
            << "/YYYYMMDD-" << port << ".trace; give one of them another --port-number\n";
  }
  if (password == nullptr) {
    env.err << "pbxhost: note: " << kPasswordVariable
            << " is not set, the driver logs in with an empty password\n";
  }

  Console console;
  SignalWatch signals;  // before the link's thread starts, so that it inherits the mask
  LinkSession session(config, console);
  // The WAL's checkpoints (a copy into the database and an fsync of it) are made
  // here, not on the driver's thread, where one would hold up a record's ACK; the
  // WAL stays short, so its frames are written in place (an fdatasync that need
  // not grow the file is about 0.4 ms cheaper here).
  std::atomic<int> walFrames{0};
  session.store().db().LeaveCheckpoints(walFrames, kWalBackstopFrames);
  console.Line("pbxhost: driver " + session.libraryPath() + ", port " + config.serial.device +
               " at " + std::to_string(config.serial.baud) + " baud, database " +
               config.databasePath + "; Ctrl-C ends the link");
  if (!traceDir.empty()) console.Line("pbxhost: the driver's trace files go to " + traceDir);
  // The front desk, on its own connection, before the link starts.
  std::unique_ptr<Desk> desk;
  if (httpListen) {
    std::string problem;
    const ListenAddress address = *ParseListen(*httpListen, problem);
    const bool login = accounts.has_value();
    desk = std::make_unique<Desk>(config.databasePath, session.host(), env.now,
                                  DefaultBoardDirectory(ExecutableDirectory()), std::move(accounts),
                                  config.tls, files, config.desk);
    if (!login) console.Line("pbxhost: note: the front desk has no users file, so no login");
    desk->Audit([&console](const std::string& line) { console.Line(line); });
    if (const std::string failed = desk->Start(address); !failed.empty()) {
      env.err << "pbxhost: " << failed << '\n';
      return exitcode::kConfig;
    }
    console.Line(
        "pbxhost: the front desk is at " + std::string(config.tls ? "https" : "http") + "://" +
        (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
        ":" + std::to_string(desk->port()) + "/ (API: /api/v1)");
  }
  if (config.host.tariff) {
    console.Line("pbxhost: calls are rated by tariff " + config.host.tariff->version + " in " +
                 config.host.tariff->currency);
  }
  // The forwarder, on its own connection and thread; it reads the link's counters
  // only, and the link never waits for it.
  std::unique_ptr<forward::Forwarder> forwarder;
  if (forward) {
    Host& linkHost = session.host();
    forward::ForwardSettings settings = *forward;
    settings.pbxhostVersion = PBXDRIVER_VERSION_STRING;
    settings.driverVersion = DriverVersion(session.libraryPath());
    forwarder = std::make_unique<forward::Forwarder>(
        config.databasePath, std::move(settings),
        [&linkHost] {
          const LinkPhase phase = linkHost.phase();
          return forward::LinkView{phase == LinkPhase::kUp        ? "up"
                                   : phase == LinkPhase::kStopped ? "stopped"
                                                                  : "down",
                                   PhaseName(phase),
                                   LocalIso(linkHost.counts().lastRecordUnix.load())};
        },
        console);
    if (const std::string failed = forwarder->Start(); !failed.empty()) {
      env.err << "pbxhost: " << failed << '\n';
      return exitcode::kConfig;
    }
  }
  Prune(status, config, keep, traceDir, console);
  // Under systemd (Type=notify): ready once the first run began, the status line
  // as the unit's status, and the watchdog fed while the link thread lives.
  ServiceNotifier notifier(std::getenv("NOTIFY_SOCKET"));
  ServiceReport service(notifier, WatchdogInterval(std::getenv("WATCHDOG_USEC"),
                                                   std::getenv("WATCHDOG_PID"), getpid()));
  auto nextPrune = std::chrono::steady_clock::now() + std::chrono::hours(24);
  // The operator's event command: the link's events from its phases here, the
  // records' and commands' from the driver's thread through a queue.
  Host& host = session.host();
  std::optional<AlertRunner> alertRunner;
  LinkAlerts linkAlerts(std::int64_t{alerts.alertAfterS} * 1000);
  std::mutex alertMutex;
  std::vector<AlertEvent> raised;
  if (!alerts.command.empty()) {
    alertRunner.emplace(alerts.command, std::chrono::seconds(alerts.timeoutS), console);
    host.onAlert = [&](const AlertEvent& event) {
      const std::lock_guard lock(alertMutex);
      raised.push_back(event);
    };
  }
  const auto passOnAlerts = [&] {
    if (!alertRunner) return;
    const std::int64_t nowMs = SteadyNowMs();
    std::vector<AlertEvent> events = linkAlerts.Tick(nowMs, host.phase(), IsoDateTime(LocalNow()));
    {
      const std::lock_guard lock(alertMutex);
      events.insert(events.end(), raised.begin(), raised.end());
      raised.clear();
    }
    for (const AlertEvent& event : events) {
      console.Line("pbxhost: event " + event.kind + ": " + event.text, Priority::kNotice);
      alertRunner->Raise(event, nowMs);
    }
    alertRunner->Poll(nowMs);
  };
  // Metrics: the database's counts once, the run's own counters added to them.
  const Counts stored = alerts.metricsFile.empty() ? Counts{} : status.CountRows();
  auto nextMetrics = std::chrono::steady_clock::now();
  const auto writeMetrics = [&] {
    if (alerts.metricsFile.empty()) return;
    const SessionCounts& n = host.counts();
    MetricsSnapshot m;
    m.linkUp = host.phase() == LinkPhase::kUp;
    m.rows = stored;
    m.rows.calls += n.calls;
    m.rows.wakeups += n.wakeups;
    m.rows.roomStatus += n.roomStatus;
    m.rows.alarmAcks += n.alarmAcks;
    m.rows.alarms += n.alarms;
    m.rows.classReports += n.classReports;
    m.rows.events += n.events;
    m.rows.copies += n.copies;
    m.rows.done += n.requestsDone;
    m.rows.failed += n.requestsFailed;
    m.rows.unconfirmed += n.requestsUnconfirmed;
    try {
      m.rows.pending = status.PendingCount();
    } catch (const std::exception&) {
      // A busy or failing database: the last count it gave.
    }
    if (n.lastRecordUnix.load() > 0) m.lastRecordUnix = n.lastRecordUnix.load();
    m.runs = n.runs;
    m.storeFailures = n.storeFailures;
    if (forwarder) {
      const forward::ForwardTrouble trouble = forwarder->troubleKind();
      m.forward =
          ForwardMetrics{forwarder->outbox(), forwarder->connected(), forwarder->hubOnline(),
                         trouble == forward::ForwardTrouble::kAnotherDatabase ? "another_database"
                         : trouble == forward::ForwardTrouble::kUnconfirmed   ? "unconfirmed"
                                                                              : ""};
    }
    std::string error;
    if (!WriteFileAtomically(alerts.metricsFile, MetricsText(m), error))
      console.Line("pbxhost: cannot write the metrics file " + error, Priority::kWarning);
  };
  // The heartbeat for `pbxhost status`: every few seconds and at each change.
  auto nextBeat = std::chrono::steady_clock::now();
  LinkPhase beaten = LinkPhase::kStopped;
  const auto beat = [&](bool ended) {
    const SessionCounts& n = host.counts();
    try {
      status.Beat({config.driver.portNumber, getpid(), IsoDateTime(LocalNow()),
                   ended ? "stopped" : PhaseName(host.phase()),
                   host.phase() == LinkPhase::kStoreFailed, LocalIso(n.lastRecordUnix.load()),
                   LocalIso(n.lastAnswerUnix.load())});
    } catch (const std::exception&) {
      // A database that cannot be written now: status sees the beat grow old.
    }
  };
  session.Start();
  LinkPhase shown = host.phase();
  bool stopping = false;
  while (host.phase() != LinkPhase::kStopped) {
    if (const int signal = signals.Wait(stopping ? 50 : 500); signal != 0 && signal != SIGWINCH) {
      if (stopping) {
        console.Line("pbxhost: stopping at once");
        std::_Exit(exitcode::kInterrupted);
      }
      stopping = true;
      service.Stopping();
      console.Line("pbxhost: stopping: the driver ends the link");
      session.Stop();
    }
    if (walFrames.load() >= kCheckpointFrames) {
      try {
        status.db().Checkpoint();
      } catch (const SqliteError&) {
        // Tried again at the next tick; the link's backstop keeps the WAL bounded.
      }
    }
    if (std::chrono::steady_clock::now() >= nextPrune) {
      nextPrune += std::chrono::hours(24);
      Prune(status, config, keep, traceDir, console);
    }
    std::vector<StatusField> fields = host.StatusFields();
    try {
      const std::string pending = std::to_string(status.PendingCount());
      fields.push_back({"queue " + pending + " pending", "queue " + pending, 1});
    } catch (const std::exception&) {
      // A busy or failing database: the line goes without the queue.
    }
    if (forwarder) {
      const std::string size = std::to_string(forwarder->outbox());
      const char* to = !forwarder->connected()  ? "broker not connected"
                       : forwarder->hubOnline() ? "centre online"
                                                : "centre offline";
      // What keeps the centre from confirming, in short: the log has the whole line.
      const forward::ForwardTrouble trouble = forwarder->troubleKind();
      const char* held = trouble == forward::ForwardTrouble::kAnotherDatabase
                             ? ", held: the centre holds the site for another database"
                         : trouble == forward::ForwardTrouble::kUnconfirmed
                             ? ", not confirmed: see the log"
                             : "";
      fields.push_back({"outbox " + size + " (" + to + held + ")",
                        "outbox " + size + (*held != '\0' ? " held" : ""), 2});
    }
    console.Status(fields);
    service.Tick(SteadyNowMs(), host.counts().runs.load(), FullStatus(fields), host.aliveUntilMs());
    passOnAlerts();
    if (std::chrono::steady_clock::now() >= nextBeat || host.phase() != beaten) {
      nextBeat = std::chrono::steady_clock::now() + kBeatEvery;
      beaten = host.phase();
      beat(false);
    }
    if (std::chrono::steady_clock::now() >= nextMetrics) {
      nextMetrics += std::chrono::seconds(kMetricsEverySeconds);
      writeMetrics();
    }
    if (host.phase() != shown) {
      shown = host.phase();
      console.Flush();
    }
  }
  session.Join();
  // The link's stop is the last status the centre gets before the offline one.
  if (forwarder) forwarder->Stop();
  beat(true);
  writeMetrics();
  // The commands of the last events may finish, within their time-out.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(alerts.timeoutS);
       alertRunner && alertRunner->running() && std::chrono::steady_clock::now() < end;) {
    alertRunner->Poll(SteadyNowMs());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (shown != LinkPhase::kStopped) {
    console.Status(host.StatusFields());
    console.Flush();
  }
  return exitcode::kOk;
}

int Main(int argc, const char* const* argv, CliEnvironment& env) {
  CLI::App app{"A front-office host for the pbxdriver telephone-exchange driver.", "pbxhost"};
  app.set_version_flag("--version", "pbxhost " PBXDRIVER_VERSION_STRING);
  app.footer(exitcode::kHelpText);
  // At most one; none is reported after parsing, so that an unknown word is named as
  // such rather than as a missing subcommand.
  app.require_subcommand(0, 1);
  app.fallthrough();
  // Options from a file too (INI or TOML: `db = ...` at the top, `run`'s options
  // under [run]); the command line wins. An unknown key is an error, so that a
  // mistyped setting is not silently ignored. Set before the subcommands, which
  // take it over.
  app.set_config("--config", kDefaultConfigFile,
                 "read options from this file; the command line overrides it (default: " +
                     std::string(kDefaultConfigFile) + " when it exists)");
  app.allow_config_extras(CLI::config_extras_mode::error);
  std::string db = kDefaultDatabase;
  app.add_option("--db", db, "SQLite database file")->capture_default_str();
  // Every subcommand takes --db too, so that its --help shows it.
  const auto addDb = [&db](CLI::App* sub, const char* what) {
    sub->add_option("--db", db, what)->capture_default_str();
    sub->footer(exitcode::kHelpText);
  };
  RunRetention keep;
  RunAlerts alerts;

  // run
  LinkConfig link;
  link.serial.baud = kDefaultBaud;
  link.serial.readTimeoutMs = kDefaultReadTimeoutMs;
  link.driver.maxRetries = kDefaultMaxRetries;
  link.driver.responseTimeout = kDefaultResponseTimeoutS;
  link.driver.portNumber = kDefaultPortNumber;
  link.libraryPath = DefaultDriverPath();
  std::optional<std::string> passwordVariable;
  CLI::App* run = app.add_subcommand(
      "run", "run the link to the exchange on a serial port (`serve`: with the front desk on)");
  addDb(run, "SQLite database file (made when missing)");
  run->add_option("--device", link.serial.device, "serial device, e.g. /dev/ttyUSB0")
      ->required()
      ->check(kDevicePath);
  run->add_option("--baud", link.serial.baud, "baud rate")
      ->capture_default_str()
      ->check(CLI::Range(50, 4000000));
  run->add_option("--data-bits", link.serial.dataBits, "data bits")
      ->capture_default_str()
      ->check(CLI::Range(5, 8));
  AddChoice(run, "--parity", link.serial.parity, kParities, "parity");
  run->add_option("--stop-bits", link.serial.stopBits, "stop bits")
      ->capture_default_str()
      ->check(CLI::Range(1, 2));
  AddChoice(run, "--flow", link.serial.flow, kFlows, "flow control");
  AddChoice(run, "--line-control", link.serial.controlLine, kLines,
            "the modem line the driver's line control drives");
  run->add_option("--read-timeout", link.serial.readTimeoutMs,
                  "milliseconds a read waits for a byte")
      ->capture_default_str()
      ->check(CLI::Range(10, 5000));
  run->add_option("--library", link.libraryPath, "the driver library")->capture_default_str();
  run->add_option("--max-retries", link.driver.maxRetries,
                  "repeats of an unanswered request before the port check")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000));
  run->add_option("--response-timeout", link.driver.responseTimeout,
                  "seconds to wait for an answer before a repeat")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  AddChoice(run, "--host-requests", link.driver.hostRequestsEnabled, kOnOff,
            "on: send the queued commands; off: only collect records");
  run->add_option("--port-number", link.driver.portNumber, "port number in the trace file name")
      ->capture_default_str()
      ->check(CLI::Range(0, 255));
  run->add_option("--restart-pause", link.timings.restartPauseMs,
                  "milliseconds between the end of a run and the next")
      ->capture_default_str()
      ->check(CLI::Range(0, 600000));
  run->add_option("--password-env", passwordVariable,
                  "take the host-login password from this environment variable instead of " +
                      std::string(kPasswordVariable));
  run->add_flag(
      "--verbose", link.host.verbose,
      "also print the ACKs and polls (stored either way), and print and store the idle poll pair "
      "(a collect request answered by no new records)");
  run->add_option("--log-keep-days", keep.logKeepDays,
                  "days the operator log is kept in the database (pruned once a day)")
      ->capture_default_str()
      ->check(CLI::Range(1, 36500));
  run->add_option("--trace-keep-days", keep.traceKeepDays,
                  "days the driver's trace files of this port number are kept")
      ->capture_default_str()
      ->check(CLI::Range(1, 36500));
  run->add_option("--lock-dir", link.serial.lockDir,
                  "directory of the device's lock files and the database's identity lock")
      ->capture_default_str();
  run->add_option("--on-event", alerts.command,
                  "run this program (no shell) for each event: link-down, link-up, port-closed, "
                  "login-refused, command-failed, command-unconfirmed, wakeup-unanswered, alarm, "
                  "store-failed; "
                  "PBX_EVENT, PBX_EXTENSION, PBX_TIME and PBX_TEXT in its environment")
      ->check(CLI::ExistingFile);
  run->add_option("--alert-after", alerts.alertAfterS,
                  "seconds the link is not up before link-down is raised")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
  run->add_option("--event-timeout", alerts.timeoutS,
                  "seconds the event program may run before it is stopped")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  run->add_option("--metrics-file", alerts.metricsFile,
                  "write Prometheus metrics to this file every 15 s (node_exporter's textfile "
                  "collector), atomically");
  run->add_option("--trace-dir", keep.traceDir,
                  "directory of the driver's trace files (default: the state directory under "
                  "systemd, else the database's directory)")
      ->check(CLI::ExistingDirectory);
  std::optional<std::string> httpListen;
  run->add_option("--http-listen", httpListen,
                  std::string("serve the front desk (board and API) on this loopback ADDR:PORT; "
                              "`serve` is `run` with ") +
                      kDefaultHttpListen)
      ->check(CLI::Validator(
          [](std::string& text) {
            std::string problem;
            return ParseListen(text, problem) ? std::string() : problem;
          },
          "ADDR:PORT", "listen"));
  AddDeskOptions(*run, link.desk);
  std::optional<std::string> tlsCert;
  std::optional<std::string> tlsKey;
  run->add_option("--tls-cert", tlsCert, "the front desk's TLS certificate (PEM); with --tls-key")
      ->check(CLI::ExistingFile);
  run->add_option("--tls-key", tlsKey, "the private key of --tls-cert (PEM)")
      ->check(CLI::ExistingFile);
  std::optional<std::string> users;
  run->add_option("--users", users,
                  std::string("the front desk's users file; with it every request needs a login "
                              "(default: ") +
                      kDefaultUsersPath + " when it is there)");
  std::optional<std::string> tariffs;
  run->add_option("--tariffs", tariffs,
                  std::string("the tariff file that rates every call (default: ") +
                      kDefaultTariffPath + " when it is there)");
  // Forwarding to the chain's centre. The broker's password is never an option:
  // it comes from a file or the environment.
  std::optional<std::string> forwardUrl;
  std::optional<std::string> site;
  std::string forwardCa;
  std::string forwardCert;
  std::string forwardKey;
  std::optional<std::string> forwardUser;
  std::string forwardPasswordFile;
  int confirmTimeoutS = forward::kDefaultConfirmTimeoutS;
  int forwardWindow = forward::kDefaultWindow;
  run->add_option("--forward", forwardUrl,
                  "forward every stored row to the chain's centre through this MQTT broker, "
                  "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS); with --site")
      ->check(CLI::Validator(
          [](std::string& text) {
            std::string problem;
            return chain::ParseBrokerUrl(text, &problem) ? std::string() : problem;
          },
          "URL", "broker"));
  run->add_option("--site", site, "this hotel's name in the chain: 1 to 64 of A-Z a-z 0-9 _ -")
      ->check(CLI::Validator(
          [](std::string& text) {
            return chain::ValidSiteName(text)
                       ? std::string()
                       : "a site name is 1 to 64 of A-Z a-z 0-9 _ - (not hub), not '" + text + "'";
          },
          "NAME", "site"));
  run->add_option("--forward-ca", forwardCa,
                  "the CA file (PEM) that signs the broker's certificate (default: the system's)")
      ->check(CLI::ExistingFile);
  run->add_option("--forward-cert", forwardCert,
                  "this site's client certificate (PEM) for the broker; with --forward-key")
      ->check(CLI::ExistingFile);
  run->add_option("--forward-key", forwardKey, "the private key of --forward-cert (PEM)")
      ->check(CLI::ExistingFile);
  run->add_option("--forward-user", forwardUser, "the broker's user name for this site");
  run->add_option("--forward-password-file", forwardPasswordFile,
                  std::string("the broker's password, the first line of this file (else the "
                              "environment variable ") +
                      forward::kPasswordVariable + ")")
      ->check(CLI::ExistingFile);
  run->add_option("--confirm-timeout", confirmTimeoutS,
                  "seconds a row sent may wait for the centre's confirmation before it is sent "
                  "again")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
  run->add_option("--forward-window", forwardWindow,
                  "rows sent and not yet confirmed at most at a time")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));

  // the commands
  std::string extension;
  std::string clock;
  std::string date;
  std::string classDigit;
  bool force = false;
  const char* kQueueDb = "SQLite database file of a running link (never made here)";
  CLI::App* wakeup = app.add_subcommand("wakeup", "queue a wake-up call");
  addDb(wakeup, kQueueDb);
  wakeup->add_option("EXT", extension, "extension")->required()->check(kExtension);
  wakeup->add_option("HH:MM", clock, "time of the call")->required()->check(kClock);
  wakeup->add_option("--date", date, "date of the call (default: the next HH:MM)")->check(kDate);
  wakeup->add_flag("--force", force, "queue it even when that time has passed");
  CLI::App* cancel = app.add_subcommand("cancel-wakeup", "queue the cancelling of a wake-up call");
  addDb(cancel, kQueueDb);
  cancel->add_option("EXT", extension, "extension")->required()->check(kExtension);
  cancel->add_option("--date", date, "date of the call cancelled (default: today)")->check(kDate);
  CLI::App* klass = app.add_subcommand("class", "queue a change of the class of service");
  addDb(klass, kQueueDb);
  klass->add_option("EXT", extension, "extension")->required()->check(kExtension);
  klass->add_option("N", classDigit, "class of service, 0 to 9")->required()->check(kClassDigit);
  CLI::App* close = app.add_subcommand("close", "queue the closing of a telephone");
  addDb(close, kQueueDb);
  close->add_option("EXT", extension, "extension")->required()->check(kExtension);
  CLI::App* clear = app.add_subcommand("clear-meter", "queue the clearing of the meter pulses");
  addDb(clear, kQueueDb);
  clear->add_option("EXT", extension, "extension")->required()->check(kExtension);

  // the reports
  std::string since;
  CallFormat format = CallFormat::kTable;
  CLI::App* calls = app.add_subcommand("calls", "print the stored call records");
  addDb(calls, "SQLite database file (never made here)");
  calls->add_option("--since", since, "only calls that started at or after this")->check(kSince);
  std::string until;
  calls->add_option("--until", until, "only calls that started at or before this (a date: all day)")
      ->check(kSince);
  std::string callsOf;
  calls->add_option("--extension", callsOf, "only the calls of this extension")->check(kExtension);
  AddChoice(calls, "--format", format, kFormats, "output format");
  int logLines = 0;
  CLI::App* events =
      app.add_subcommand("events", "print the stored records but calls, and the commands");
  addDb(events, "SQLite database file (never made here)");
  events->add_option("--log", logLines, "also print the last N operator log lines")
      ->check(kLogCount);

  bool statusJson = false;
  int statusPort = kDefaultPortNumber;
  CLI::App* statusCommand = app.add_subcommand(
      "status", "the running link's health; exit 0 up, 1 not answering, 2 no run, 3 store failed");
  addDb(statusCommand, "SQLite database file of a running link (never made here)");
  statusCommand->add_flag("--json", statusJson, "one JSON object instead of lines");
  statusCommand->add_option("--port-number", statusPort, "the run's port number")
      ->capture_default_str()
      ->check(CLI::Range(0, 255));

  CLI::App* user = app.add_subcommand("user", "the users of the front desk");
  user->footer(exitcode::kHelpText);
  user->require_subcommand(1);
  CLI::App* userAdd = user->add_subcommand("add", "add a user or give one a new password");
  userAdd->footer(exitcode::kHelpText);
  std::string userName;
  Role userRole = Role::kDesk;
  std::string usersFile = kDefaultUsersPath;
  userAdd->add_option("NAME", userName, "user name")
      ->required()
      ->check(
          CLI::Validator([](std::string& text) { return UserNameProblem(text); }, "NAME", "user"));
  AddChoice(userAdd, "--role", userRole, kRoles,
            "desk: wake-ups, rooms, calls; manager: also commands");
  userAdd->add_option("--users", usersFile, "the users file")->capture_default_str();

  DemoOptions demo;
  CLI::App* demoCommand = app.add_subcommand(
      "demo", "the driver against the built-in exchange simulator, no hardware needed");
  demoCommand->footer(exitcode::kHelpText);
  demoCommand->add_option("--seconds", demo.seconds, "how long the demo runs")
      ->capture_default_str()
      ->check(CLI::Range(10, 3600));

  // `serve` is `run` with the front desk on by default.
  std::vector<const char*> args(argv, argv + argc);
  bool serve = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--db") {
      ++i;
    } else if (!word.empty() && word[0] != '-') {
      serve = word == "serve";
      if (serve) args[i] = "run";
      break;
    }
  }
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    // --help is a success; every other parse error is a usage error.
    return app.exit(e, env.out, env.err) == 0 ? exitcode::kOk : exitcode::kUsage;
  }
  if (app.get_subcommands().empty()) {
    env.err << "pbxhost: a subcommand is required: run, wakeup, cancel-wakeup, class, close, "
               "clear-meter, calls, events, status, demo or serve\nRun with --help for more "
               "information.\n";
    return exitcode::kUsage;
  }
  if (*run &&
      (link.serial.flow == FlowControl::kRtsCts && link.serial.controlLine == ControlLine::kRts)) {
    env.err << "pbxhost: --flow rtscts uses RTS, so --line-control must be dtr\n";
    return exitcode::kUsage;
  }
  if (*run &&
      (link.serial.flow == FlowControl::kDtrDsr && link.serial.controlLine == ControlLine::kDtr)) {
    env.err << "pbxhost: --flow dtrdsr uses DTR, so --line-control must be rts\n";
    return exitcode::kUsage;
  }

  try {
    if (*run) {
      link.databasePath = db;
      if (const int rc = LoadRunTariff(tariffs, link.host, env); rc != exitcode::kOk) return rc;
      if (serve && !httpListen) httpListen = kDefaultHttpListen;
      std::optional<Accounts> accounts;
      if (const int rc = LoadRunAccounts(users, accounts, env); rc != exitcode::kOk) return rc;
      if (tlsCert.has_value() != tlsKey.has_value()) {
        env.err << "pbxhost: --tls-cert and --tls-key go together\n";
        return exitcode::kUsage;
      }
      if (tlsCert) link.tls = TlsFiles{*tlsCert, *tlsKey};
      std::string problem;
      if (httpListen && !ParseListen(*httpListen, problem)->loopback && (!tlsCert || !accounts)) {
        env.err << "pbxhost: the front desk listens on " << *httpListen
                << ", not a loopback address, only with TLS (--tls-cert, --tls-key) and a users "
                   "file (--users)\n";
        return exitcode::kUsage;
      }
      std::optional<forward::ForwardSettings> forwarding;
      const bool forwardOptions = site || !forwardCa.empty() || !forwardCert.empty() ||
                                  !forwardKey.empty() || forwardUser ||
                                  !forwardPasswordFile.empty();
      if (!forwardUrl && forwardOptions) {
        env.err << "pbxhost: --site and the --forward-* settings need --forward\n";
        return exitcode::kUsage;
      }
      if (forwardUrl) {
        if (const int rc = ForwardSettingsOf(*forwardUrl, site, forwardCa, forwardCert, forwardKey,
                                             forwardUser, forwardPasswordFile, forwarding, env);
            rc != exitcode::kOk)
          return rc;
        forwarding->confirmTimeout = std::chrono::seconds(confirmTimeoutS);
        forwarding->window = forwardWindow;
      }
      return RunLink(link, passwordVariable, env, keep, alerts, httpListen, std::move(accounts),
                     {tariffs.value_or(kDefaultTariffPath), users.value_or(kDefaultUsersPath)},
                     forwarding);
    }
    if (*wakeup) {
      const CivilTime now = env.now();
      const std::string day = date.empty() ? NextDate(now, *ParseClock(clock)) : date;
      if (const std::string passed = WakeupPassed(now, day, clock); !force && !passed.empty()) {
        env.err << "pbxhost: " << passed << "; give --force to queue it anyway\n";
        return exitcode::kDataError;
      }
      return QueueCommand(db, {PBX_REQUEST_SET_WAKEUP, extension, std::nullopt, day, clock},
                          "wake-up for " + extension + " at " + clock + " on " + day, env);
    }
    if (*cancel) {
      const std::string day = date.empty() ? IsoDate(env.now()) : date;
      return QueueCommand(db,
                          {PBX_REQUEST_CANCEL_WAKEUP, extension, std::nullopt, day, std::nullopt},
                          "cancel the wake-up for " + extension + " on " + day, env);
    }
    if (*klass) {
      return QueueCommand(
          db, {PBX_REQUEST_SET_CLASS, extension, classDigit, std::nullopt, std::nullopt},
          "class " + classDigit + " for " + extension, env);
    }
    if (*close) {
      return QueueCommand(db, {PBX_REQUEST_CLOSE_PHONE, extension, {}, {}, {}},
                          "close the telephone " + extension, env);
    }
    if (*clear) {
      return QueueCommand(db, {PBX_REQUEST_CLEAR_METER, extension, {}, {}, {}},
                          "clear the meter pulses of " + extension, env);
    }
    if ((*calls || *events || *statusCommand) && !DatabaseThere(db, env)) return exitcode::kNoInput;
    if (*statusCommand) {
      Store store(db, StoreOpen::kExisting);
      return PrintStatus(store, statusPort, statusJson, env);
    }
    if (*calls) {
      Store store(db, StoreOpen::kExisting);
      const CallFilter filter{SinceBound(since), UntilBound(until),
                              callsOf.empty() ? std::nullopt : std::optional(callsOf),
                              std::nullopt};
      if (format == CallFormat::kTable) {
        PrintCalls(env.out, store.Calls(filter), format);  // its widths need every row
      } else {
        CallCursor cursor(store.db(), filter, CallOrder::kByStart);
        StreamCalls(env.out, cursor, format);
      }
      return 0;
    }
    if (*events) {
      Store store(db, StoreOpen::kExisting);
      PrintTimeline(env.out, store.Timeline());
      if (logLines > 0) {
        for (const auto& [at, text] : store.LogLines(logLines))
          env.out << (at ? *at : std::string("-")) << "  " << text << '\n';
      }
      return 0;
    }
    if (*demoCommand) return RunDemo(demo, env);
    if (*userAdd) return AddUser(usersFile, userName, userRole, env);
  } catch (const std::exception& e) {
    env.err << "pbxhost: " << e.what() << '\n';
    return exitcode::kFailure;
  }
  return exitcode::kOk;
}

}  // namespace pbx::host
