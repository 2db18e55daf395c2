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
};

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

// SIGINT and SIGTERM, taken synchronously: blocked in this thread (and in every
// thread started after it), and waited for with a timeout.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  // The signal that came within ms, or 0. SIGWINCH (a resized terminal) is
  // watched too, so that the status line is fitted again at once.
  int Wait(int ms);

 private:
  struct Masks;
  std::unique_ptr<Masks> masks_;
};

}  // namespace pbx::host
