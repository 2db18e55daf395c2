// SPDX-License-Identifier: Apache-2.0
// The PMS link's settings in `pbxhost run`: where the PMS is, and the link's and
// the engine's settings (pms/link.h, pms/engine.h), each a --pms-* option and
// so a key of the settings file (pms_options.h).
#pragma once

#include <string>
#include <vector>

#include "host/pms/tls_bridge.h"
#include "pms/engine.h"
#include "pms/link.h"

namespace pbx::host {

struct PmsConfig {
  std::string connect;               // --pms tcp://HOST:PORT: pbxhost connects
  std::string listen;                // --pms-listen ADDR:PORT: the PMS connects
  std::vector<std::string> allowed;  // the addresses a listening link takes; empty: any
  PmsTls tls;                        // --pms-tls: the connection in TLS
  pms::LinkSettings link;
  pms::EngineSettings engine;
  int nameKeepDays = 30;  // a guest's name is forgotten this long after check-in
  int reconnectMs = 2000;
  bool enabled() const { return !connect.empty() || !listen.empty(); }
};

}  // namespace pbx::host
