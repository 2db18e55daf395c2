// SPDX-License-Identifier: Apache-2.0
// pbxhost's command line: run the link, queue commands for the exchange, read what
// was stored, or run the demo.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "host/desk/accounts.h"
#include "host/desk/api.h"
#include "host/forward/forwarder.h"
#include "host/link/link_session.h"
#include "host/link/ole_time.h"

namespace pbx::host {

struct CliEnvironment {
  std::ostream& out;
  std::ostream& err;
  std::function<CivilTime()> now = LocalNow;
};

// The whole program: parses argv, runs the subcommand, returns the exit code.
// Every bad argument is reported on err with a nonzero result before anything is
// written.
int Main(int argc, const char* const* argv, CliEnvironment& env);

// How long `run` keeps the operator log rows and the trace files, and where the
// trace files go (empty: ChooseTraceDirectory's default).
struct RunRetention {
  int logKeepDays = 30;
  int traceKeepDays = 90;
  std::string traceDir;
};

// What `run` tells the outside: the operator's event command (alerts.h; none when
// empty) and the metrics file (metrics.h; none when empty).
struct RunAlerts {
  std::string command;
  int alertAfterS = 60;
  int timeoutS = 10;
  std::string metricsFile;
};

// `run`: the link until SIGINT or SIGTERM. Checks the password, the device and the
// database first; the result is one of exitcode's values. httpListen: also serve
// the front desk there. forward: also forward the outbox to the chain's centre.
int RunLink(const LinkConfig& config, const std::optional<std::string>& passwordVariable,
            CliEnvironment& env, const RunRetention& keep = {}, const RunAlerts& alerts = {},
            const std::optional<std::string>& httpListen = std::nullopt,
            std::optional<Accounts> accounts = std::nullopt, const DeskFiles& files = {},
            const std::optional<forward::ForwardSettings>& forward = std::nullopt);

// Checks the password the driver will read; empty when it is usable.
std::string CheckPassword(const char* password);

}  // namespace pbx::host
