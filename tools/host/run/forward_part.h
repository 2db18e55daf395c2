// SPDX-License-Identifier: Apache-2.0
// The forwarder of `pbxhost run` to the chain's centre: its own connection to the
// database and its own thread. It reads the link's counters only, and the link
// never waits for it; it stops after the link, so that the link's stop is the last
// status the centre gets before the offline one.
#pragma once

#include <memory>

#include "host/forward/forwarder.h"
#include "host/link/host.h"
#include "host/run/subsystem.h"
#include "host/service/metrics.h"

namespace pbx::host {

class ForwardPart : public Subsystem {
 public:
  ForwardPart(const std::string& databasePath, forward::ForwardSettings settings, const Host& host,
              Console& console);
  common::Problem Start() override { return forwarder_->Start(); }
  void AddStatus(std::vector<StatusField>& fields) override;
  void Stop() override { forwarder_->Stop(); }

  ForwardMetrics Metrics() const;

 private:
  std::unique_ptr<forward::Forwarder> forwarder_;
};

}  // namespace pbx::host
