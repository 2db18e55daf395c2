// SPDX-License-Identifier: Apache-2.0
#include "host/run/desk_part.h"

#include "host/link/driver_library.h"

namespace pbx::host {

common::Problem DeskPart::Start() {
  std::string problem;
  const ListenAddress address = *ParseListen(settings_.listen, problem);
  const bool login = settings_.accounts.has_value();
  desk_ = std::make_unique<Desk>(
      link_.databasePath, host_, now_, DefaultBoardDirectory(ExecutableDirectory()),
      std::move(settings_.accounts), link_.tls, settings_.files, link_.desk);
  if (!login) console_.Line("pbxhost: note: the front desk has no users file, so no login");
  desk_->Audit([this](const std::string& line) { console_.Line(line); });
  if (common::Problem failed = common::ProblemOf(desk_->Start(address))) return failed;
  const std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  console_.Line("pbxhost: the front desk is at " + std::string(link_.tls ? "https" : "http") +
                "://" + host + ":" + std::to_string(desk_->port()) + "/ (API: /api/v1)");
  return std::nullopt;
}

}  // namespace pbx::host
