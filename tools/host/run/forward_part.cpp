// SPDX-License-Identifier: Apache-2.0
#include "host/run/forward_part.h"

#include "host/run/local_iso.h"

namespace pbx::host {

namespace {

forward::LinkView ViewOf(const Host& host) {
  const LinkPhase phase = host.phase();
  return forward::LinkView{phase == LinkPhase::kUp        ? "up"
                           : phase == LinkPhase::kStopped ? "stopped"
                                                          : "down",
                           PhaseName(phase), LocalIso(host.counts().lastRecordUnix.load())};
}

}  // namespace

ForwardPart::ForwardPart(const std::string& databasePath, forward::ForwardSettings settings,
                         const Host& host, Console& console)
    : forwarder_(std::make_unique<forward::Forwarder>(
          databasePath, std::move(settings), [&host] { return ViewOf(host); }, console)) {}

void ForwardPart::AddStatus(std::vector<StatusField>& fields) {
  const std::string size = std::to_string(forwarder_->outbox());
  const char* to = !forwarder_->connected()  ? "broker not connected"
                   : forwarder_->hubOnline() ? "centre online"
                                             : "centre offline";
  // What keeps the centre from confirming, in short: the log has the whole line.
  const forward::ForwardTrouble trouble = forwarder_->troubleKind();
  const char* held = trouble == forward::ForwardTrouble::kAnotherDatabase
                         ? ", held: the centre holds the site for another database"
                     : trouble == forward::ForwardTrouble::kUnconfirmed
                         ? ", not confirmed: see the log"
                         : "";
  fields.push_back({"outbox " + size + " (" + to + held + ")",
                    "outbox " + size + (*held != '\0' ? " held" : ""), 2});
}

ForwardMetrics ForwardPart::Metrics() const {
  const forward::ForwardTrouble trouble = forwarder_->troubleKind();
  return ForwardMetrics{forwarder_->outbox(), forwarder_->connected(), forwarder_->hubOnline(),
                        trouble == forward::ForwardTrouble::kAnotherDatabase ? "another_database"
                        : trouble == forward::ForwardTrouble::kUnconfirmed   ? "unconfirmed"
                                                                             : ""};
}

}  // namespace pbx::host
