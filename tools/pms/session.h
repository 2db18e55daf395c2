// SPDX-License-Identifier: Apache-2.0
// The interface side of one PMS connection: the link and the engine joined. What
// pbxhost runs per connection; every call on one thread.
#pragma once

#include <vector>

#include "pms/endpoint.h"
#include "pms/engine.h"
#include "pms/link.h"

namespace pbx::pms {

class Session : public Endpoint, private RecordSink {
 public:
  Session(LinkSettings link, EngineSettings engine, PmsStore& store, ExchangeCommands& exchange);

  void Connected(const Instant& now) override;
  void Disconnected(const Instant& now) override;
  void Receive(std::string_view bytes, const Instant& now) override;
  void Tick(const Instant& now) override;
  std::string TakeOutput() override { return link_.TakeOutput(); }
  void Written(const Instant& now) override;
  bool Open() const override { return link_.state() != LinkState::kClosed; }

  Link& link() { return link_; }
  Engine& engine() { return engine_; }
  // What happened on the link and in the engine since the last call.
  std::vector<EngineEvent> TakeEvents();

 private:
  std::uint64_t Send(const Record& record) override;
  bool Wants(const std::string& type) override { return link_.PeerWants(type); }
  void Process(const Instant& now);

  Link link_;
  Engine engine_;
  Instant now_;
  std::vector<EngineEvent> linkEvents_;
};

}  // namespace pbx::pms
