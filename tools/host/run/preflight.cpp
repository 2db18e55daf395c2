// SPDX-License-Identifier: Apache-2.0
#include "host/run/preflight.h"

#include <cstdlib>
#include <filesystem>

#include "host/exit_codes.h"
#include "host/link/settings.h"
#include "host/store/retention.h"

namespace pbx::host {

namespace {

std::string LockHolder(pid_t pid) {
  return pid > 0 ? DescribeProcess(pid) : std::string("another process");
}

std::string PortName(const LinkConfig& link) {
  return "COM" + std::to_string(link.driver.portNumber);
}

// --password-env names the variable the password is taken from; the driver reads
// its own, set here from it.
int TakePassword(const std::optional<std::string>& variable, LinkConfig& link, std::ostream& err) {
  if (variable) {
    const char* value = std::getenv(variable->c_str());
    if (value == nullptr) {
      err << "pbxhost: the environment variable " << *variable
          << " (named by --password-env) is not set\n";
      return exitcode::kConfig;
    }
    setenv(kPasswordVariable, value, 1);
    link.host.passwordVariable = *variable;
  }
  if (const common::Problem problem = CheckPassword(std::getenv(kPasswordVariable))) {
    err << "pbxhost: " << *problem << '\n';
    return exitcode::kConfig;
  }
  return exitcode::kOk;
}

// The device: a path that is there must be a terminal; one that is not there yet
// is waited for (a service may start before its adapter is plugged in).
int CheckRunDevice(const std::string& device, std::ostream& err) {
  const DeviceCheck check = CheckDevice(device);
  switch (check.state) {
    case DeviceState::kTerminal:
      return exitcode::kOk;
    case DeviceState::kMissing:
      err << "pbxhost: " << check.reason << "; waiting for it\n";
      return exitcode::kOk;
    case DeviceState::kInUse:
      err << "pbxhost: " << check.reason << '\n';
      return exitcode::kBusy;
    case DeviceState::kNotTerminal:
    case DeviceState::kOther:
      break;
  }
  err << "pbxhost: " << check.reason << "; --device must name a serial port\n";
  return exitcode::kConfig;
}

// The database must take writes: a file made read-only (or immutable) is refused
// at the start rather than found out at the first record.
int CheckRunDatabase(Store& store, std::ostream& err) {
  try {
    if (store.db().ReadOnly()) throw SqliteError("the file is read-only", 8 /*SQLITE_READONLY*/);
    store.ProbeWrite();
  } catch (const SqliteError& e) {
    constexpr int kFull = 13;  // SQLITE_FULL: the link waits for space instead
    if (e.code() == kFull) return exitcode::kOk;
    err << "pbxhost: cannot write the database " << store.path() << ": " << e.what()
        << "; `pbxhost run` needs a database it can write\n";
    return exitcode::kCannotWrite;
  }
  return exitcode::kOk;
}

}  // namespace

common::Problem CheckPassword(const char* password) {
  if (password == nullptr) return std::nullopt;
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
  return std::nullopt;
}

int Preflight::Take(const RunSettings& settings, LinkConfig& link, std::ostream& err) {
  if (const int rc = TakePassword(settings.passwordVariable, link, err); rc != exitcode::kOk)
    return rc;
  if (const int rc = CheckRunDevice(link.serial.device, err); rc != exitcode::kOk) return rc;
  if (const int rc = LockDevice(link.serial, err); rc != exitcode::kOk) return rc;
  if (const int rc = OpenDatabase(link, settings.forward.has_value(), err); rc != exitcode::kOk)
    return rc;
  ChooseTraces(settings.keep, link, err);
  if (std::getenv(kPasswordVariable) == nullptr) {
    err << "pbxhost: note: " << kPasswordVariable
        << " is not set, the driver logs in with an empty password\n";
  }
  return exitcode::kOk;
}

// One run per device, whatever path names it: the serial programs' lock file of
// the resolved device, and this program's lock of its device number (the
// exclusive open of the port stops all but root).
int Preflight::LockDevice(const SerialSettings& serial, std::ostream& err) {
  const FileName device = ResolveFile(serial.device);
  if (const common::Problem holder = deviceLock_.Acquire(serial.lockDir, device.resolved)) {
    err << "pbxhost: " << serial.device << " is in use: " << *holder << '\n';
    return exitcode::kBusy;
  }
  if (!deviceLock_.note().empty()) err << "pbxhost: note: " << deviceLock_.note() << '\n';
  const std::string name = DeviceNumberLockName(device);
  if (name.empty()) return exitcode::kOk;
  if (const RunLock::Attempt taken = deviceNumberLock_.Acquire(serial.lockDir + "/" + name);
      taken.held()) {
    err << "pbxhost: " << serial.device << " is in use: " << LockHolder(taken.holder)
        << " runs the link of the same device (" << device.resolved << ")\n";
    return exitcode::kBusy;
  }
  return exitcode::kOk;
}

// The main thread's connection, checked for writes, then locked to this run. The
// outbox is kept only while the site forwards; turned on, it takes the rows
// stored meanwhile, in the order they came.
int Preflight::OpenDatabase(const LinkConfig& link, bool forward, std::ostream& err) {
  try {
    status_ = std::make_unique<Store>(link.databasePath);
  } catch (const SqliteError& e) {
    err << "pbxhost: cannot write the database " << link.databasePath << ": " << e.what()
        << "; `pbxhost run` needs a database it can write\n";
    return exitcode::kCannotWrite;
  }
  if (const int rc = CheckRunDatabase(*status_, err); rc != exitcode::kOk) return rc;
  if (const int rc = LockDatabase(link, err); rc != exitcode::kOk) return rc;
  try {
    status_->KeepOutbox(forward);
  } catch (const SqliteError& e) {
    err << "pbxhost: cannot write the database " << link.databasePath << ": " << e.what() << '\n';
    return exitcode::kCannotWrite;
  }
  return exitcode::kOk;
}

// One run per database file and port number: two would take each other's
// commands. The lock beside the resolved file, and one of its identity in the
// lock directory (a hard link or a bind mount of the same file).
int Preflight::LockDatabase(const LinkConfig& link, std::ostream& err) {
  const std::string port = PortName(link);
  const FileName database = ResolveFile(link.databasePath);
  const std::string identityLock = DatabaseLockName(database, port);
  RunLock::Attempt taken = databaseLock_.Acquire(database.resolved + "." + port + ".lock");
  if (!taken.held() && !identityLock.empty())
    taken = databaseIdentityLock_.Acquire(link.serial.lockDir + "/" + identityLock);
  if (taken.held()) {
    err << "pbxhost: " << LockHolder(taken.holder) << " runs the link of " << link.databasePath
        << " with port number " << link.driver.portNumber << " already\n";
    return exitcode::kBusy;
  }
  return exitcode::kOk;
}

// The driver reads the trace directory at every trace line: set before its thread
// starts. Two runs with one port number write one trace file: allowed, but said.
void Preflight::ChooseTraces(const RunRetention& keep, const LinkConfig& link, std::ostream& err) {
  const std::string port = PortName(link);
  const FileName database = ResolveFile(link.databasePath);
  traceDir_ = ChooseTraceDirectory(keep.traceDir, std::getenv(kTraceDirVariable),
                                   std::getenv("STATE_DIRECTORY"),
                                   std::filesystem::path(database.resolved).parent_path().string());
  if (traceDir_.empty()) return;
  setenv(kTraceDirVariable, traceDir_.c_str(), 1);
  if (const RunLock::Attempt taken = traceLock_.Acquire(traceDir_ + "/.pbxhost-" + port + ".lock");
      taken.held()) {
    err << "pbxhost: warning: " << LockHolder(taken.holder) << " also runs with port number "
        << link.driver.portNumber << ": both write the trace files " << traceDir_ << "/YYYYMMDD-"
        << port << ".trace; give one of them another --port-number\n";
  }
}

}  // namespace pbx::host
