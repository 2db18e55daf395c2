// SPDX-License-Identifier: Apache-2.0
// pbxhost under systemd: the notify protocol (READY, STATUS, WATCHDOG) and the
// watchdog's view of the link thread.
//
// The protocol is written here directly rather than through libsystemd: it is one
// datagram of "KEY=value" lines to the Unix socket named by NOTIFY_SOCKET, a
// stable interface of systemd's; pbxhost gains no library and no package
// dependency for it, and by hand or under another service manager (no
// NOTIFY_SOCKET) it does nothing at all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace pbx::host {

class ServiceNotifier {
 public:
  // socketPath: NOTIFY_SOCKET's value (a path, or '@' and an abstract name); null
  // or empty: not under a service manager, every Send is a no-op.
  explicit ServiceNotifier(const char* socketPath);

  bool active() const { return fd_.valid(); }
  // One datagram; false when it could not be sent (the manager is not listening).
  bool Send(std::string_view state);

 private:
  common::UniqueFd fd_;
  std::string address_;  // the sockaddr_un path bytes, '\0' first for an abstract one
};

// The watchdog interval systemd asks for (WATCHDOG_USEC), when it is meant for
// this process (WATCHDOG_PID unset or ours); nullopt when there is none.
std::optional<std::chrono::milliseconds> WatchdogInterval(const char* usec, const char* pid,
                                                          pid_t self);

// What the service manager is told, worked out on the main loop's ticks:
//  - READY=1 once, when the first run of the driver has started (the port is open);
//  - STATUS=<the status line> whenever its text changes;
//  - WATCHDOG=1 every half interval, but only while the link thread shows signs of
//    life: a hung driver thread stops the pings, and systemd restarts the service.
class ServiceReport {
 public:
  ServiceReport(ServiceNotifier& notifier, std::optional<std::chrono::milliseconds> watchdog)
      : notifier_(notifier), watchdog_(watchdog) {}

  // nowMs and linkAliveUntilMs on one steady clock; runs: runs of the driver begun.
  void Tick(std::int64_t nowMs, std::int64_t runs, const std::string& status,
            std::int64_t linkAliveUntilMs);
  // STOPPING=1, once the stop is asked.
  void Stopping();
  // How long the link thread may be silent before the pings stop: half the
  // interval, so that systemd sees the silence within one interval.
  std::int64_t graceMs() const;

 private:
  ServiceNotifier& notifier_;
  std::optional<std::chrono::milliseconds> watchdog_;
  bool ready_ = false;
  std::string status_;
  std::int64_t lastPingMs_ = -1;
};

}  // namespace pbx::host
