// SPDX-License-Identifier: Apache-2.0
// What the PMS link keeps, and the two interfaces the program around it provides:
// the durable store (pbxhost: its SQLite file) and the exchange's command queue
// (pbxhost: its request queue, which hands commands to the driver).
//
// Every method is called on the thread that runs the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pms/clock.h"
#include "pms/record.h"

namespace pbx::pms {

// A guest in a room, as the PMS announced it. The name and language are kept only
// when the PMS sends them (texts in UTF-8).
struct GuestStay {
  std::string room;
  std::string reservation;  // G#
  std::string name;         // GN
  std::string language;     // GL
  DateTime since;           // check-in, or the move into this room
  bool operator==(const GuestStay&) const = default;
};

// queued: waits to be sent; sent: sent, waits for its PA; posted: PA OK; refused:
// the PMS refused it (NG, NP, CO, NA, UR, ...), kept and never sent again; held:
// never sent, because no guest was in the room when the call was made.
enum class PostingState { kQueued, kSent, kPosted, kRefused, kHeld };
std::string_view Name(PostingState state);

struct Posting {
  std::int64_t id = 0;  // the store's; postings go in the order of their ids
  std::string room;
  std::string reservation;
  DateTime when;  // the call's start, or when the minibar code was dialled
  std::int64_t durationSeconds = 0;
  std::string dialled;
  std::int64_t pulses = 0;
  std::optional<std::int64_t> amount;  // in the currency's minor unit, when rated
  std::string article;                 // minibar: MA
  int quantity = 0;                    // minibar: M#
  PostingState state = PostingState::kQueued;
  std::uint32_t number = 0;  // P#, given when first sent; kept for every resend
  std::string answer;        // the PA's AS, or why the posting is held
  std::string answerText;    // the PA's CT
  int tries = 0;             // PS sent so far
  bool operator==(const Posting&) const = default;
};

// waiting: kept here, not yet set at the exchange (more than a day ahead, or the
// room's exchange wake-up is taken); setting: "64" queued; set: the exchange
// confirmed it; clearing: "65" queued for a WC or a check-out.
enum class WakeupState { kWaiting, kSetting, kSet, kClearing };

struct Wakeup {
  std::int64_t id = 0;
  std::string room;
  DateTime at;
  std::string date;  // DA and TI as the WR sent them: the WA echoes them
  std::string time;
  WakeupState state = WakeupState::kWaiting;
  std::int64_t command = 0;  // the exchange command under way, 0 for none
  bool answered = false;     // this WR has had its one WA
  bool clearing = false;     // a WC asked for the clear: its WA is owed
  std::string clearDate;     // DA and TI of that WC
  std::string clearTime;
  bool operator==(const Wakeup&) const = default;
};

class PmsStore {
 public:
  virtual ~PmsStore() = default;

  virtual std::optional<GuestStay> Guest(const std::string& room) = 0;
  virtual std::vector<GuestStay> Guests() = 0;
  virtual void PutGuest(const GuestStay& stay) = 0;
  virtual void RemoveGuest(const std::string& room) = 0;

  virtual std::vector<Wakeup> Wakeups() = 0;
  virtual std::int64_t AddWakeup(const Wakeup& wakeup) = 0;  // returns the id
  virtual void UpdateWakeup(const Wakeup& wakeup) = 0;
  virtual void RemoveWakeup(std::int64_t id) = 0;

  // The next posting sequence number, 1 to 99999999, after 99999999 1 again. Durable:
  // a number once returned is never returned again by this store, whatever restarts.
  virtual std::uint32_t TakePostingNumber() = 0;
  virtual std::int64_t AddPosting(const Posting& posting) = 0;  // returns the id
  virtual void UpdatePosting(const Posting& posting) = 0;
  // The oldest posting still queued or sent: the one to send, or the one sent.
  virtual std::optional<Posting> NextPosting() = 0;
  virtual std::vector<Posting> Postings() = 0;

  // Records for the PMS other than postings (WA, RE), kept until the link took
  // them, in the order added.
  virtual std::int64_t AddOutbound(const Record& record) = 0;
  virtual std::vector<std::pair<std::int64_t, Record>> Outbound() = 0;
  virtual void RemoveOutbound(std::int64_t id) = 0;

  // Whether a database swap ever completed on this store.
  virtual bool SwapDone() = 0;
  virtual void SetSwapDone() = 0;
};

// A command for the exchange, as the driver takes it (include/pbxdriver/pbxdriver.h):
// "63" class of service (classValue), "64" set a wake-up (wakeup), "65" cancel
// it, "74" close the telephone, "75" clear its meter.
struct ExchangeCommand {
  std::string code;
  std::string extension;
  std::string classValue;
  std::optional<DateTime> wakeup;
  bool operator==(const ExchangeCommand&) const = default;
};

class ExchangeCommands {
 public:
  virtual ~ExchangeCommands() = default;
  // Queues the command; the id comes back in Engine::CommandFinished. Never 0.
  virtual std::int64_t Queue(const ExchangeCommand& command) = 0;
};

}  // namespace pbx::pms
