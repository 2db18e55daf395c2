// SPDX-License-Identifier: Apache-2.0
// The main loop of `pbxhost run`: it starts the parts and the link, watches the
// signals, ticks every part twice a second, and stops them all when the link has
// ended. A new part of the run is one more Add.
#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include "common/signal_watch.h"
#include "host/link/link_session.h"
#include "host/run/subsystem.h"

namespace pbx::host {

class Supervisor {
 public:
  Supervisor(LinkSession& link, Console& console, common::SignalWatch& signals)
      : link_(link), console_(console), signals_(signals) {}

  // Parts are started, ticked and stopped in the order they are added, and
  // destroyed in the reverse order (after the link's thread has ended).
  template <typename Part>
  Part& Add(std::unique_ptr<Part> part) {
    Part& added = *part;
    parts_.push_back(std::move(part));
    return added;
  }

  // Until the link has stopped: one of exitcode's values. A part that cannot
  // start is reported on err and the link never starts.
  int Run(std::ostream& err);

 private:
  void WatchSignals();
  void RunPass();
  void StopAll();

  LinkSession& link_;
  Console& console_;
  common::SignalWatch& signals_;
  std::vector<std::unique_ptr<Subsystem>> parts_;
  bool stopping_ = false;
  LinkPhase shown_ = LinkPhase::kStopped;
};

}  // namespace pbx::host
