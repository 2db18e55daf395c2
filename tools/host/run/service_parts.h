// SPDX-License-Identifier: Apache-2.0
// The parts of `pbxhost run` that tell the outside how the link is: the service
// manager's notes and watchdog, the operator's event command and the metrics file.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "host/link/host.h"
#include "host/run/run_settings.h"
#include "host/run/subsystem.h"
#include "host/service/alerts.h"
#include "host/service/service.h"

namespace pbx::host {

class ForwardPart;

// Under systemd (Type=notify): ready once the first run began, the status line as
// the unit's status, and the watchdog fed while the link thread lives.
class ServiceNotes : public Subsystem {
 public:
  explicit ServiceNotes(const Host& host);
  void Tick(const Pass& pass) override;
  void Stopping() override { report_.Stopping(); }

 private:
  const Host& host_;
  ServiceNotifier notifier_;
  ServiceReport report_;
};

// The operator's event command: the link's events from its phases here, the
// records' and commands' from the driver's thread through a queue. The commands
// of the last events may finish, within their time-out, when the run ends.
class EventCommands : public Subsystem {
 public:
  EventCommands(const RunAlerts& alerts, Host& host, Console& console);
  void Tick(const Pass& pass) override;
  void Stop() override;

 private:
  Host& host_;
  Console& console_;
  std::chrono::seconds timeout_;
  AlertRunner runner_;
  LinkAlerts linkAlerts_;
  std::mutex mutex_;
  std::vector<AlertEvent> raised_;  // by the driver's thread, under mutex_
};

// Metrics: the database's counts once, the run's own counters added to them,
// written every kMetricsEverySeconds and when the run ends.
class MetricsFile : public Subsystem {
 public:
  MetricsFile(std::string path, Store& status, const Host& host, const ForwardPart* forward,
              Console& console);
  void Tick(const Pass& pass) override;
  void Stop() override { Write(); }
  // Further families for the file (the PMS link's); none when empty.
  std::function<std::string()> more;

 private:
  void Write();

  std::string path_;
  Store& status_;
  const Host& host_;
  const ForwardPart* forward_;
  Console& console_;
  Counts stored_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace pbx::host
