// SPDX-License-Identifier: Apache-2.0
// Everything one link needs, in one place: the driver library, the database, the
// serial port, the host callbacks and the thread that keeps the link up. Used by
// `pbxhost run`, the demo and the smoke test.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/desk/desk_limits.h"
#include "host/desk/tls_files.h"
#include "host/link/driver_library.h"
#include "host/link/host.h"
#include "host/link/link_runner.h"
#include "host/pms/pms_config.h"
#include "host/service/console.h"
#include "host/store/store.h"
#include "serial/serial_port.h"

namespace pbx::host {

struct LinkConfig {
  SerialSettings serial;
  DriverSettings driver;
  HostOptions host;
  std::string libraryPath;
  std::string databasePath;
  RetryTimings timings;
  std::optional<TlsFiles> tls;  // of the front desk
  DeskSettings desk;
  PmsConfig pms;  // the PMS link: off without --pms or --pms-listen
};

// The link of `pbxhost run` and the demo before any option: settings.h's defaults
// and the driver beside the executable.
LinkConfig DefaultLinkConfig();

class LinkSession {
 public:
  // Loads the driver and opens the database; throws std::runtime_error (or
  // SqliteError) with the reason when either fails.
  LinkSession(const LinkConfig& config, Console& console);
  ~LinkSession();

  void Start() { runner_->Start(); }
  void Stop() { runner_->Stop(); }
  void Join() { runner_->Join(); }
  Host& host() { return *host_; }
  Store& store() { return *store_; }
  const std::string& libraryPath() const { return library_.path(); }

 private:
  DriverLibrary library_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<SerialPort> port_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<LinkRunner> runner_;
};

}  // namespace pbx::host
