// SPDX-License-Identifier: Apache-2.0
// What `pbxhost run` is told by its options, checked, beside the link's own
// settings: everything the supervisor's parts are made from.
#pragma once

#include <optional>
#include <string>

#include "host/desk/accounts.h"
#include "host/desk/api.h"
#include "host/forward/forwarder.h"
#include "host/link/link_session.h"

namespace pbx::host {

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

// The front desk of `run`: where it listens, its users (none: no login) and the
// files it names.
struct RunDesk {
  std::string listen;
  std::optional<Accounts> accounts;
  DeskFiles files;
};

struct RunSettings {
  LinkConfig link;
  std::optional<std::string> passwordVariable;  // --password-env
  RunRetention keep;
  RunAlerts alerts;
  std::optional<RunDesk> desk;
  std::optional<forward::ForwardSettings> forward;
};

}  // namespace pbx::host
