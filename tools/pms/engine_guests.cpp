// SPDX-License-Identifier: Apache-2.0
// Guests: check-in, check-out, change and move, and the database swap that
// brings the whole house again.
#include "pms/charset.h"
#include "pms/engine.h"

namespace pbx::pms {

std::string Engine::Extension(const std::string& room) const {
  const auto found = settings_.extensions.find(room);
  return found == settings_.extensions.end() ? room : found->second;
}

std::string Engine::RoomOf(const std::string& extension) const {
  for (const auto& [room, ext] : settings_.extensions) {
    if (ext == extension) return room;
  }
  return extension;
}

void Engine::Commands(const std::vector<CommandTemplate>& commands, const std::string& room) {
  for (const CommandTemplate& command : commands) {
    Command(ExchangeCommand{command.code, Extension(room), command.classValue, {}}, room);
  }
}

std::int64_t Engine::Command(const ExchangeCommand& command, const std::string& room) {
  const std::int64_t id = exchange_.Queue(command);
  commandRooms_[id] = room;
  return id;
}

// The stay a GI or GC announces; the name and language only when sent, in UTF-8.
GuestStay Engine::StayOf(const Record& record, const Instant& now) const {
  GuestStay stay;
  stay.room = record.Value("RN");
  stay.reservation = record.Value("G#");
  stay.language = record.Value("GL");
  stay.since = now.local;
  if (const auto name = record.Get("GN")) {
    stay.name = Convert(*name, settings_.pmsCharset, "UTF-8").value_or("");
  }
  return stay;
}

void Engine::OpenRoom(const GuestStay& stay) {
  store_.PutGuest(stay);
  Commands(settings_.checkIn, stay.room);
}

void Engine::CloseRoom(const std::string& room, const Instant& now) {
  DropWakeups(room, now);
  store_.RemoveGuest(room);
  Commands(settings_.checkOut, room);
}

void Engine::CheckIn(const Record& record, const Instant& now) {
  const GuestStay stay = StayOf(record, now);
  if (stay.room.empty()) {
    Emit(EngineEvent::Kind::kIgnored, "", "a GI without a room was ignored");
    return;
  }
  if (swapping_) {
    swapGuests_[stay.room] = stay;
    return;
  }
  const std::optional<GuestStay> current = store_.Guest(stay.room);
  if (current && current->reservation == stay.reservation) {
    GuestStay updated = *current;
    if (record.Has("GN")) updated.name = stay.name;
    if (record.Has("GL")) updated.language = stay.language;
    store_.PutGuest(updated);
    Emit(EngineEvent::Kind::kGuest, stay.room, "check-in repeated: the stay is kept");
    return;
  }
  if (current) {
    // A second reservation in an occupied room (a sharer): the room stays open
    // for the first, whose check-out closes it.
    Emit(EngineEvent::Kind::kGuest, stay.room,
         "check-in of reservation " + stay.reservation + " into a room already occupied");
    return;
  }
  OpenRoom(stay);
  Emit(EngineEvent::Kind::kGuest, stay.room, "check-in, reservation " + stay.reservation);
}

void Engine::CheckOut(const Record& record, const Instant& now) {
  const std::string room = record.Value("RN");
  if (swapping_) {
    swapGuests_.erase(room);
    return;
  }
  const std::optional<GuestStay> current = store_.Guest(room);
  if (!current) {
    Emit(EngineEvent::Kind::kIgnored, room, "check-out of a room without a guest");
    return;
  }
  if (record.Has("G#") && record.Value("G#") != current->reservation) {
    Emit(
        EngineEvent::Kind::kGuest, room,
        "check-out of reservation " + record.Value("G#") + ", not the room's: the room stays open");
    return;
  }
  CloseRoom(room, now);
  Emit(EngineEvent::Kind::kGuest, room, "check-out, reservation " + current->reservation);
}

void Engine::Change(const Record& record, const Instant& now) {
  GuestStay stay = StayOf(record, now);
  const std::string from = record.Value("RO");
  if (!from.empty() && from != stay.room) {
    // A move: the old room behaves as checked out, the new one as checked in, and
    // the guest's pending wake-ups go along.
    const std::optional<GuestStay> old = store_.Guest(from);
    if (old) {
      if (stay.reservation.empty()) stay.reservation = old->reservation;
      if (!record.Has("GN")) stay.name = old->name;
      if (!record.Has("GL")) stay.language = old->language;
      MoveWakeups(from, stay.room);
      store_.RemoveGuest(from);
      Commands(settings_.checkOut, from);
    }
    if (const auto current = store_.Guest(stay.room)) CloseRoom(stay.room, now);
    OpenRoom(stay);
    Emit(EngineEvent::Kind::kGuest, stay.room, "moved from room " + from);
    return;
  }
  std::optional<GuestStay> current = store_.Guest(stay.room);
  if (!current) {
    Emit(EngineEvent::Kind::kIgnored, stay.room, "a change for a room without a guest");
    return;
  }
  if (record.Has("GN")) current->name = stay.name;
  if (record.Has("GL")) current->language = stay.language;
  if (record.Has("G#")) current->reservation = stay.reservation;
  store_.PutGuest(*current);
  Emit(EngineEvent::Kind::kGuest, stay.room, "guest data changed");
}

void Engine::SendSwapRequest(const Instant& now) {
  Record dr{"DR", {}};
  dr.Set("DA", FormatDate(now.local)).Set("TI", FormatTime(now.local));
  if (sink_.Send(dr) == 0) return;
  swapping_ = true;
  swapSinceMs_ = now.ms;
  swapGuests_.clear();
  Emit(EngineEvent::Kind::kSwap, "", "database swap asked for");
}

void Engine::SwapStart(const Instant& now) {
  if (!swapping_) {
    // A swap the PMS began by itself is taken all the same.
    swapping_ = true;
    swapGuests_.clear();
  }
  swapSinceMs_ = now.ms;
  Emit(EngineEvent::Kind::kSwap, "", "database swap begun");
}

// The house as the swap announced it: rooms not in it are checked out, new stays
// checked in, the same stay only updated (no commands, the meter kept).
void Engine::SwapEnd(const Instant& now) {
  if (!swapping_) {
    Emit(EngineEvent::Kind::kIgnored, "", "DE without a swap");
    return;
  }
  swapping_ = false;
  int in = 0, out = 0;
  for (const GuestStay& stay : store_.Guests()) {
    if (swapGuests_.count(stay.room) == 0) {
      CloseRoom(stay.room, now);
      ++out;
    }
  }
  for (const auto& [room, stay] : swapGuests_) {
    std::optional<GuestStay> current = store_.Guest(room);
    if (current && current->reservation == stay.reservation) {
      current->name = stay.name;
      current->language = stay.language;
      store_.PutGuest(*current);
      continue;
    }
    if (current) CloseRoom(room, now), ++out;
    OpenRoom(stay);
    ++in;
  }
  swapGuests_.clear();
  swapWanted_ = false;
  store_.SetSwapDone();
  Emit(EngineEvent::Kind::kSwap, "",
       "database swap ended: " + std::to_string(in) + " checked in, " + std::to_string(out) +
           " checked out");
}

}  // namespace pbx::pms
