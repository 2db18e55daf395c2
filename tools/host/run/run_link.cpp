// SPDX-License-Identifier: Apache-2.0
#include "host/run/run_link.h"

#include <filesystem>

#include "common/signal_watch.h"
#include "host/cli/cli.h"
#include "host/exit_codes.h"
#include "host/pms/pms_part.h"
#include "host/run/desk_part.h"
#include "host/run/forward_part.h"
#include "host/run/preflight.h"
#include "host/run/service_parts.h"
#include "host/run/store_upkeep.h"
#include "host/run/supervisor.h"
#include "pbxdriver/pbxdriver_version.h"

namespace pbx::host {

namespace {

// The loaded driver's version from its file's name (libpbxdriver.so.0.2.0, the
// link followed); this program's own when the name carries none.
std::string DriverVersion(const std::string& libraryPath) {
  std::error_code ignored;
  const std::string name = std::filesystem::canonical(libraryPath, ignored).filename().string();
  const std::size_t so = name.rfind(".so.");
  if (ignored || so == std::string::npos) return PBXDRIVER_VERSION_STRING;
  const std::string version = name.substr(so + 4);
  const bool numbers =
      !version.empty() && version.find_first_not_of("0123456789.") == std::string::npos;
  return numbers ? version : std::string(PBXDRIVER_VERSION_STRING);
}

void Announce(const LinkConfig& link, LinkSession& session, const std::string& traceDir,
              Console& console) {
  console.Line("pbxhost: driver " + session.libraryPath() + ", port " + link.serial.device +
               " at " + std::to_string(link.serial.baud) + " baud, database " + link.databasePath +
               "; Ctrl-C ends the link");
  if (!traceDir.empty()) console.Line("pbxhost: the driver's trace files go to " + traceDir);
  if (link.host.tariff) {
    console.Line("pbxhost: calls are rated by tariff " + link.host.tariff->version + " in " +
                 link.host.tariff->currency);
  }
}

// The parts of the run in the order they start, add to the status line, tick and
// stop: the forwarder stops before the last heartbeat and the last metrics, and
// the event commands may finish last. A new part is one more line here.
void AddParts(Supervisor& run, const RunSettings& settings, const LinkConfig& link,
              Preflight& preflight, LinkSession& session, Console& console, CliEnvironment& env) {
  Store& status = preflight.status();
  Host& host = session.host();
  run.Add(std::make_unique<Checkpointer>(status, session.store()));
  run.Add(std::make_unique<QueueStatus>(status));
  if (settings.desk)
    run.Add(std::make_unique<DeskPart>(*settings.desk, link, host, env.now, console));
  const ForwardPart* forward = nullptr;
  if (settings.forward) {
    forward::ForwardSettings forwarding = *settings.forward;
    forwarding.pbxhostVersion = PBXDRIVER_VERSION_STRING;
    forwarding.driverVersion = DriverVersion(session.libraryPath());
    forward = &run.Add(
        std::make_unique<ForwardPart>(link.databasePath, std::move(forwarding), host, console));
  }
  const PmsPart* pms = nullptr;
  if (link.pms.enabled())
    pms = &run.Add(std::make_unique<PmsPart>(link.pms, link.databasePath, console));
  run.Add(std::make_unique<Pruner>(status, link.driver.portNumber, settings.keep,
                                   preflight.traceDir(), console));
  run.Add(std::make_unique<ServiceNotes>(host));
  run.Add(std::make_unique<HeartbeatWriter>(status, link.driver.portNumber, host));
  if (!settings.alerts.metricsFile.empty()) {
    MetricsFile& metrics = run.Add(
        std::make_unique<MetricsFile>(settings.alerts.metricsFile, status, host, forward, console));
    if (pms) metrics.more = [pms] { return pms->Metrics(); };
  }
  if (!settings.alerts.command.empty())
    run.Add(std::make_unique<EventCommands>(settings.alerts, host, console));
}

}  // namespace

int RunLink(const RunSettings& settings, CliEnvironment& env) {
  LinkConfig link = settings.link;
  Preflight preflight;
  if (const int rc = preflight.Take(settings, link, env.err); rc != exitcode::kOk) return rc;
  Console console;
  common::SignalWatch signals;  // before the link's thread starts, so that it inherits the mask
  LinkSession session(link, console);
  SessionLink supervised(session);
  Supervisor run(supervised, console, [&signals](int ms) { return signals.Wait(ms); });
  AddParts(run, settings, link, preflight, session, console, env);
  Announce(link, session, preflight.traceDir(), console);
  return run.Run(env.err);
}

}  // namespace pbx::host
