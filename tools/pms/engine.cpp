// SPDX-License-Identifier: Apache-2.0
// The engine's dispatch and timers; guests, wake-ups and postings have files of
// their own.
#include "pms/engine.h"

#include <utility>

namespace pbx::pms {

Engine::Engine(EngineSettings settings, PmsStore& store, ExchangeCommands& exchange,
               RecordSink& sink)
    : settings_(std::move(settings)), store_(store), exchange_(exchange), sink_(sink) {}

void Engine::Emit(EngineEvent::Kind kind, const std::string& room, const std::string& text) {
  events_.push_back(EngineEvent{kind, room, text});
}

std::vector<EngineEvent> Engine::TakeEvents() {
  std::vector<EngineEvent> events;
  events.swap(events_);
  return events;
}

void Engine::LinkAlive(const Instant& now) {
  alive_ = true;
  nowMs_ = now.ms;
  if (swapWanted_ || (settings_.swapAtStart == SwapAtStart::kFirst && !store_.SwapDone())) {
    SendSwapRequest(now);
  }
  Pump(now);
}

// What was sent on the old link and not answered goes again on the next one: the
// posting with its P#, the outbound records not yet delivered. A swap under way
// is over; the PMS is asked again only if it was asked for.
void Engine::LinkDown() {
  alive_ = false;
  outstanding_.reset();
  outboundInFlight_.clear();
  outboundSent_.clear();
  if (swapping_) {
    swapping_ = false;
    swapWanted_ = true;
    swapGuests_.clear();
    Emit(EngineEvent::Kind::kSwap, "", "the link went down during the database swap");
  }
  nightAudit_ = false;
}

void Engine::OnRecord(const Record& record, const Instant& now) {
  nowMs_ = now.ms;
  const std::string& type = record.type;
  if (type == "GI") {
    CheckIn(record, now);
  } else if (type == "GO") {
    CheckOut(record, now);
  } else if (type == "GC") {
    Change(record, now);
  } else if (type == "WR") {
    WakeupRequest(record, now);
  } else if (type == "WC") {
    WakeupClear(record, now);
  } else if (type == "PA") {
    PostingAnswer(record, now);
  } else if (type == "DS") {
    SwapStart(now);
  } else if (type == "DE") {
    SwapEnd(now);
  } else if (type == "NS") {
    nightAudit_ = true;
  } else if (type == "NE") {
    nightAudit_ = false;
  } else {
    // Record types this link does not take are ignored, never refused.
    Emit(EngineEvent::Kind::kIgnored, record.Value("RN"), "a record " + type + " was ignored");
  }
  Pump(now);
}

void Engine::RequestSwap(const Instant& now) {
  swapWanted_ = true;
  if (alive_ && !swapping_) SendSwapRequest(now);
}

void Engine::Pump(const Instant& now) {
  nowMs_ = now.ms;
  if (swapping_ && now.ms - swapSinceMs_ >= settings_.swapTimeoutSeconds * 1000LL) {
    Emit(EngineEvent::Kind::kSwap, "",
         "the database swap did not end in time: its check-outs are dropped");
    swapping_ = false;
    for (const auto& [room, stay] : swapGuests_) {
      if (!store_.Guest(room)) OpenRoom(stay);
    }
    swapGuests_.clear();
  }
  ScheduleWakeups(now);
  if (!alive_ || swapping_) return;
  SendOutbound();
  SendPosting(now);
}

}  // namespace pbx::pms
