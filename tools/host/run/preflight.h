// SPDX-License-Identifier: Apache-2.0
// What `pbxhost run` checks and takes before anything starts: the password, the
// device, the locks that keep a second run off the same device and database, a
// database it can write, and the trace directory.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "common/problem.h"
#include "host/run/run_settings.h"
#include "host/store/store.h"
#include "serial/device.h"

namespace pbx::host {

// Checks the password the driver will read; none when it is usable.
common::Problem CheckPassword(const char* password);

// Holds what the checks took for as long as the run lives: the locks and the main
// thread's connection to the database.
class Preflight {
 public:
  // One of exitcode's values; kOk when the run may start. link is settled here:
  // the password variable and the trace directory.
  int Take(const RunSettings& settings, LinkConfig& link, std::ostream& err);

  Store& status() { return *status_; }
  const std::string& traceDir() const { return traceDir_; }

 private:
  int LockDevice(const SerialSettings& serial, std::ostream& err);
  int OpenDatabase(const LinkConfig& link, bool forward, std::ostream& err);
  int LockDatabase(const LinkConfig& link, std::ostream& err);
  void ChooseTraces(const RunRetention& keep, const LinkConfig& link, std::ostream& err);

  DeviceLock deviceLock_;
  RunLock deviceNumberLock_;
  RunLock databaseLock_;
  RunLock databaseIdentityLock_;
  RunLock traceLock_;
  std::unique_ptr<Store> status_;
  std::string traceDir_;
};

}  // namespace pbx::host
