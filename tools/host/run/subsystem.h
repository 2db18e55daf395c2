// SPDX-License-Identifier: Apache-2.0
// A part of `pbxhost run` beside the link: the front desk, the forwarder, the
// checkpoints, the pruning, the service manager's notes, the heartbeat, the
// metrics and the operator's event command. The supervisor calls each at these
// moments, on the main thread; a part with a thread of its own starts it in
// Start and joins it in Stop (or in its destructor, when the run ends early).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/problem.h"
#include "host/service/console.h"

namespace pbx::host {

// One pass of the main loop.
struct Pass {
  std::int64_t nowMs;                      // the steady clock
  const std::vector<StatusField>& status;  // the status line as shown in this pass
};

class Subsystem {
 public:
  Subsystem() = default;
  Subsystem(const Subsystem&) = delete;
  Subsystem& operator=(const Subsystem&) = delete;
  virtual ~Subsystem() = default;

  // Before the link starts, in the order the parts were added. A problem ends the
  // run before the link starts.
  virtual common::Problem Start() { return std::nullopt; }
  // Each pass: what the part adds to the status line.
  virtual void AddStatus(std::vector<StatusField>& fields) { (void)fields; }
  // Each pass, once the status line is shown.
  virtual void Tick(const Pass& pass) { (void)pass; }
  // The operator asked the run to end; the link is being stopped.
  virtual void Stopping() {}
  // Once the link's thread has ended, in the order the parts were added.
  virtual void Stop() {}
};

}  // namespace pbx::host
