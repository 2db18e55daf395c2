// SPDX-License-Identifier: Apache-2.0
#include "host/run/supervisor.h"

#include <signal.h>

#include <cstdlib>

#include "common/steady_ms.h"
#include "host/exit_codes.h"

namespace pbx::host {

namespace {

// Drives a run on the main thread: the parts start before the link, then each round waits for a
// signal and makes one pass. A signal only asks the link to stop; rounds go on until its phase is
// kStopped. Then the link is joined before the parts stop.
constexpr int kWaitMs = 500;         // a pass of the loop
constexpr int kStoppingWaitMs = 50;  // while the link ends
}  // namespace

int Supervisor::Run(std::ostream& err) {
  for (const auto& part : parts_) {
    if (const common::Problem problem = part->Start()) {
      err << "pbxhost: " << *problem << '\n';
      return exitcode::kConfig;
    }
  }
  link_.Start();
  shown_ = link_.phase();
  while (link_.phase() != LinkPhase::kStopped) {
    WatchSignals();
    RunPass();
  }
  StopAll();
  return exitcode::kOk;
}

// The first SIGINT or SIGTERM stops the link; a second one ends the program at once.
void Supervisor::WatchSignals() {
  const int signal = wait_(stopping_ ? kStoppingWaitMs : kWaitMs);
  if (signal == 0 || signal == SIGWINCH) return;
  if (stopping_) {
    console_.Line("pbxhost: stopping at once");
    std::_Exit(exitcode::kInterrupted);
  }
  stopping_ = true;
  for (const auto& part : parts_)
    part->Stopping();
  console_.Line("pbxhost: stopping: the driver ends the link");
  link_.Stop();
}

void Supervisor::RunPass() {
  std::vector<StatusField> fields = link_.StatusFields();
  for (const auto& part : parts_)
    part->AddStatus(fields);
  console_.Status(fields);
  // The pass refers to fields, so a part must not keep it beyond its Tick.
  const Pass pass{common::SteadyMs(), fields};
  for (const auto& part : parts_)
    part->Tick(pass);
  if (link_.phase() != shown_) {
    shown_ = link_.phase();
    console_.Flush();
  }
}

void Supervisor::StopAll() {
  link_.Join();
  for (const auto& part : parts_)
    part->Stop();
  // The phase can turn kStopped after a pass last compared it; the loop then ends with that state
  // not yet shown.
  if (shown_ != LinkPhase::kStopped) {
    console_.Status(link_.StatusFields());
    console_.Flush();
  }
}

}  // namespace pbx::host
