// SPDX-License-Identifier: Apache-2.0
#include "pms/session.h"

#include <utility>

namespace pbx::pms {

Session::Session(LinkSettings link, EngineSettings engine, PmsStore& store,
                 ExchangeCommands& exchange)
    : link_(std::move(link)), engine_(std::move(engine), store, exchange, *this) {}

std::uint64_t Session::Send(const Record& record) {
  return link_.Send(record, now_);
}

void Session::Connected(const Instant& now) {
  now_ = now;
  link_.Connected(now);
  Process(now);
}

void Session::Disconnected(const Instant& now) {
  now_ = now;
  link_.Disconnected(now);
  Process(now);
}

void Session::Receive(std::string_view bytes, const Instant& now) {
  now_ = now;
  link_.Receive(bytes, now);
  Process(now);
}

void Session::Tick(const Instant& now) {
  now_ = now;
  link_.Tick(now);
  Process(now);
}

void Session::Written(const Instant& now) {
  now_ = now;
  link_.Written();
  Process(now);
}

// Link events to the engine, in order; then the engine sends what waits.
void Session::Process(const Instant& now) {
  for (;;) {
    std::vector<LinkEvent> events = link_.TakeEvents();
    if (events.empty()) break;
    for (const LinkEvent& event : events) {
      switch (event.kind) {
        case LinkEvent::Kind::kAlive:
          linkEvents_.push_back({EngineEvent::Kind::kLink, "", "the PMS link is alive"});
          engine_.LinkAlive(now);
          break;
        case LinkEvent::Kind::kDown:
          linkEvents_.push_back(
              {EngineEvent::Kind::kLink, "", "the PMS link is down: " + event.text});
          engine_.LinkDown();
          break;
        case LinkEvent::Kind::kRecord:
          engine_.OnRecord(event.record, now);
          break;
        case LinkEvent::Kind::kBadFrame:
          linkEvents_.push_back({EngineEvent::Kind::kLink, "", "a bad frame: " + event.text});
          break;
        case LinkEvent::Kind::kDelivered:
          engine_.Delivered(event.tag);
          break;
      }
    }
  }
  engine_.Pump(now);
}

std::vector<EngineEvent> Session::TakeEvents() {
  std::vector<EngineEvent> events;
  events.swap(linkEvents_);
  for (EngineEvent& event : engine_.TakeEvents())
    events.push_back(std::move(event));
  return events;
}

}  // namespace pbx::pms
