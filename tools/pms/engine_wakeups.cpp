// SPDX-License-Identifier: Apache-2.0
// Wake-ups: WR and WC from the PMS, the exchange's confirmations and results, and
// exactly one WA for each WR and each WC.
//
// The exchange keeps one wake-up per extension and takes only the hour and minute,
// so a wake-up is set there no earlier than a day ahead, and only while the
// room's previous one is settled; until then it waits here.
#include <algorithm>

#include "pms/engine.h"

namespace pbx::pms {
namespace {

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kGraceSeconds = 60;  // a WR for this minute is still taken

bool AtExchange(const Wakeup& wakeup) {
  return wakeup.state != WakeupState::kWaiting;
}

}  // namespace

void Engine::Answer(const std::string& room, const std::string& date, const std::string& time,
                    const std::string& status, const Instant&) {
  Record wa{"WA", {}};
  wa.Set("RN", room).Set("DA", date).Set("TI", time).Set("AS", status);
  store_.AddOutbound(wa);
}

// The one WA of a WR: later calls for the same WR send nothing.
void Engine::AnswerWakeup(Wakeup& wakeup, const std::string& status, const Instant& now) {
  if (wakeup.answered) return;
  Answer(wakeup.room, wakeup.date, wakeup.time, status, now);
  wakeup.answered = true;
  store_.UpdateWakeup(wakeup);
  Emit(EngineEvent::Kind::kWakeup, wakeup.room, "wake-up " + wakeup.time + " answered " + status);
}

void Engine::WakeupRequest(const Record& record, const Instant& now) {
  const std::string room = record.Value("RN");
  std::string date = record.Value("DA");
  const std::string time = record.Value("TI");
  std::optional<DateTime> at;
  if (date.empty()) {
    // No date: the next time the clock shows that time.
    at = ParseTime(time, DateTime{now.local.year, now.local.month, now.local.day, 0, 0, 0});
    if (at && SecondsOf(*at) + kGraceSeconds < SecondsOf(now.local)) {
      at = FromSeconds(SecondsOf(*at) + kDaySeconds);
    }
    if (at) date = FormatDate(*at);
  } else if (const auto day = ParseDate(date)) {
    at = ParseTime(time, *day);
  }
  if (room.empty() || !at || SecondsOf(*at) + kGraceSeconds < SecondsOf(now.local)) {
    Answer(room, date, time, "UR", now);
    Emit(EngineEvent::Kind::kWakeup, room, "wake-up " + date + " " + time + " not taken");
    return;
  }
  Wakeup wakeup;
  wakeup.room = room;
  wakeup.at = *at;
  wakeup.date = date;
  wakeup.time = time;
  store_.AddWakeup(wakeup);
  Emit(EngineEvent::Kind::kWakeup, room, "wake-up " + date + " " + time + " taken");
}

void Engine::WakeupClear(const Record& record, const Instant& now) {
  const std::string room = record.Value("RN");
  const std::string date = record.Value("DA");
  const std::string time = record.Value("TI");
  std::vector<Wakeup> wakeups = store_.Wakeups();
  std::sort(wakeups.begin(), wakeups.end(),
            [](const Wakeup& a, const Wakeup& b) { return SecondsOf(a.at) < SecondsOf(b.at); });
  for (Wakeup& wakeup : wakeups) {
    if (wakeup.room != room || wakeup.state == WakeupState::kClearing) continue;
    if (!time.empty() && time != wakeup.time) continue;
    if (!date.empty() && date != wakeup.date) continue;
    // The WC's WA settles the WR it clears: that WR gets no WA of its own.
    wakeup.answered = true;
    if (!AtExchange(wakeup)) {
      store_.RemoveWakeup(wakeup.id);
      Answer(room, date.empty() ? wakeup.date : date, time.empty() ? wakeup.time : time, "OK", now);
      Emit(EngineEvent::Kind::kWakeup, room, "wake-up " + wakeup.time + " cleared");
      return;
    }
    wakeup.state = WakeupState::kClearing;
    wakeup.clearing = true;
    wakeup.clearDate = date.empty() ? wakeup.date : date;
    wakeup.clearTime = time.empty() ? wakeup.time : time;
    wakeup.command = Command(ExchangeCommand{"65", Extension(room), "", wakeup.at}, room);
    store_.UpdateWakeup(wakeup);
    return;
  }
  Answer(room, date, time, "UR", now);
  Emit(EngineEvent::Kind::kWakeup, room, "a clear for no wake-up of the room");
}

void Engine::ScheduleWakeups(const Instant& now) {
  std::vector<Wakeup> wakeups = store_.Wakeups();
  std::sort(wakeups.begin(), wakeups.end(),
            [](const Wakeup& a, const Wakeup& b) { return SecondsOf(a.at) < SecondsOf(b.at); });
  std::set<std::string> taken;
  for (const Wakeup& wakeup : wakeups) {
    if (AtExchange(wakeup)) taken.insert(wakeup.room);
  }
  const std::int64_t nowSeconds = SecondsOf(now.local);
  for (Wakeup& wakeup : wakeups) {
    if (AtExchange(wakeup)) continue;
    const std::int64_t at = SecondsOf(wakeup.at);
    if (at + kGraceSeconds < nowSeconds) {
      // Its time passed while the room's earlier wake-up held the exchange.
      AnswerWakeup(wakeup, "UR", now);
      store_.RemoveWakeup(wakeup.id);
      continue;
    }
    if (taken.count(wakeup.room) != 0 || at - nowSeconds >= kDaySeconds - kGraceSeconds) continue;
    wakeup.state = WakeupState::kSetting;
    wakeup.command =
        Command(ExchangeCommand{"64", Extension(wakeup.room), "", wakeup.at}, wakeup.room);
    store_.UpdateWakeup(wakeup);
    taken.insert(wakeup.room);
  }
}

// A move: what the exchange holds for the old room is cancelled there and set
// again for the new one.
void Engine::MoveWakeups(const std::string& from, const std::string& to) {
  for (Wakeup& wakeup : store_.Wakeups()) {
    if (wakeup.room != from) continue;
    if (AtExchange(wakeup)) Command(ExchangeCommand{"65", Extension(from), "", wakeup.at}, from);
    wakeup.room = to;
    wakeup.state = WakeupState::kWaiting;
    wakeup.command = 0;
    store_.UpdateWakeup(wakeup);
  }
}

// A check-out: the room's wake-ups are cancelled, each WR not yet answered gets DE.
void Engine::DropWakeups(const std::string& room, const Instant& now) {
  for (Wakeup& wakeup : store_.Wakeups()) {
    if (wakeup.room != room) continue;
    if (AtExchange(wakeup)) Command(ExchangeCommand{"65", Extension(room), "", wakeup.at}, room);
    if (wakeup.clearing) Answer(room, wakeup.clearDate, wakeup.clearTime, "OK", now);
    AnswerWakeup(wakeup, "DE", now);
    store_.RemoveWakeup(wakeup.id);
  }
}

bool Engine::WakeupCommandFinished(std::int64_t command, bool ok, const Instant& now) {
  for (Wakeup& wakeup : store_.Wakeups()) {
    if (wakeup.command != command) continue;
    wakeup.command = 0;
    if (wakeup.state == WakeupState::kSetting) {
      if (!ok) {
        AnswerWakeup(wakeup, "UR", now);
        store_.RemoveWakeup(wakeup.id);
        return true;
      }
      wakeup.state = WakeupState::kSet;
      store_.UpdateWakeup(wakeup);
      if (settings_.wakeupAnswer == WakeupAnswer::kOnSet) AnswerWakeup(wakeup, "OK", now);
      return true;
    }
    if (wakeup.state == WakeupState::kClearing) {
      Answer(wakeup.room, wakeup.clearDate, wakeup.clearTime, ok ? "OK" : "UR", now);
      if (ok) {
        store_.RemoveWakeup(wakeup.id);
      } else {
        wakeup.state = WakeupState::kSet;
        wakeup.clearing = false;
        store_.UpdateWakeup(wakeup);
      }
      return true;
    }
  }
  return false;
}

void Engine::WakeupResult(const std::string& extension, int status, const Instant& now) {
  nowMs_ = now.ms;
  const std::string room = RoomOf(extension);
  for (Wakeup& wakeup : store_.Wakeups()) {
    if (wakeup.room != room || !AtExchange(wakeup) || wakeup.state == WakeupState::kClearing) {
      continue;
    }
    const auto mapped = settings_.wakeupStatus.find(status);
    AnswerWakeup(wakeup,
                 mapped == settings_.wakeupStatus.end() ? settings_.wakeupOther : mapped->second,
                 now);
    store_.RemoveWakeup(wakeup.id);
    Pump(now);
    return;
  }
  Emit(EngineEvent::Kind::kIgnored, room, "a wake-up result the PMS did not ask for");
}

void Engine::CommandFinished(std::int64_t command, bool ok, const Instant& now) {
  nowMs_ = now.ms;
  const auto room = commandRooms_.find(command);
  const std::string roomText = room == commandRooms_.end() ? "" : room->second;
  if (room != commandRooms_.end()) commandRooms_.erase(room);
  if (!WakeupCommandFinished(command, ok, now) && !ok) {
    Emit(EngineEvent::Kind::kCommandFailed, roomText, "the exchange did not take a command");
  }
  Pump(now);
}

}  // namespace pbx::pms
