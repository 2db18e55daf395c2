// SPDX-License-Identifier: Apache-2.0
// The whole front desk of a running link: its own connection to the link's
// database, the API on it and the HTTP server, started and stopped as one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/desk/api.h"
#include "host/desk/desk_limits.h"
#include "host/desk/http_server.h"
#include "host/desk/tls_files.h"
#include "host/link/host.h"

namespace CLI {
class App;
}

namespace pbx::host {

// The phase as the API names it: "up", "failing", "port_closed" ...
const char* ApiPhaseName(LinkPhase phase);

class Desk {
 public:
  // accounts: every request needs a login of one of them; none: open to loopback.
  Desk(const std::string& databasePath, Host& host, std::function<CivilTime()> now,
       std::string webRoot, std::optional<Accounts> accounts,
       const std::optional<TlsFiles>& tls = std::nullopt, const DeskFiles& files = {},
       DeskSettings settings = {});
  // The reason when it cannot serve the address.
  std::string Start(const ListenAddress& address);
  void Stop() { server_.Stop(); }
  // The audit lines, as they are also kept in the operator log.
  void Audit(std::function<void(const std::string&)> line) { api_.Audit(std::move(line)); }
  int port() const { return server_.port(); }

 private:
  unsigned connections_;
  unsigned workers_;
  std::string roomsFile_;
  Store store_;
  std::optional<Accounts> accounts_;
  Api api_;
  HttpServer server_;
};

// The desk's names and limits as settings of `run` (and of pbxhost.conf).
void AddDeskOptions(CLI::App& run, DeskSettings& settings);

// The board's files: beside an installed pbxhost (../share/pbxhost/board), else
// the source tree's; empty when neither is there.
std::string DefaultBoardDirectory(const std::string& executableDirectory);

}  // namespace pbx::host
