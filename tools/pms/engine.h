// SPDX-License-Identifier: Apache-2.0
// The application side of the PMS link, as a pure engine: records from the PMS
// and reports from the exchange in, exchange commands and records for the PMS out,
// everything that must survive a restart in the PmsStore. No I/O, no clock.
//
//  - GI, GO, GC: the guest state per room, and the exchange commands the settings
//    map them to (check-in: class of service and clear meter; check-out: close and
//    clear meter; a move: both).
//  - WR, WC: wake-ups, set at the exchange no more than a day ahead; exactly one WA
//    answers each WR and each WC.
//  - PS: one posting per call record of a guest's stay, one outstanding at a time,
//    done only on its PA; refused ones are kept and never sent again, RY is retried.
//  - RE: the exchange's room-status codes, through the settings' table.
//  - DR, DS, DE: the database swap; nothing business-related goes out meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pms/clock.h"
#include "pms/record.h"
#include "pms/store.h"

namespace pbx::pms {

struct CommandTemplate {
  std::string code;        // "63", "74", "75"
  std::string classValue;  // for "63"
  bool operator==(const CommandTemplate&) const = default;
};

// A room-status code the exchange reports, and what it becomes for the PMS: a
// maid status (RE with RS) or a minibar posting (PS with MA and M#).
struct RoomStatusRule {
  std::string code;  // the first status part ("101"), or both: "101/002"
  enum class Kind { kMaid, kMinibar } kind = Kind::kMaid;
  std::string value;                   // RS, or the minibar article MA
  int quantity = 1;                    // M#
  std::optional<std::int64_t> amount;  // TA of a minibar posting, when fixed
};

enum class WakeupAnswer {
  kOnResult,  // the WA carries the exchange's result (OK answered, NR, BY, ...)
  kOnSet,     // the WA says the exchange took the wake-up; results are not sent
};

enum class SwapAtStart {
  kFirst,  // ask for a swap at a link start only while this store never had one
  kNever,  // only when asked (RequestSwap)
};

struct EngineSettings {
  std::vector<CommandTemplate> checkIn = {{"63", "3"}, {"75", ""}};
  std::vector<CommandTemplate> checkOut = {{"74", ""}, {"75", ""}};
  // Room number -> extension where they differ; otherwise they are the same.
  std::map<std::string, std::string> extensions;
  std::string pmsCharset = "CP850";  // GN comes and goes in this code page
  WakeupAnswer wakeupAnswer = WakeupAnswer::kOnResult;
  // The exchange's wake-up status number -> AS; any other number: wakeupOther.
  std::map<int, std::string> wakeupStatus = {{3, "OK"}};
  std::string wakeupOther = "NR";
  std::vector<RoomStatusRule> roomStatus;
  DurationFormat duration = DurationFormat::kSeconds;
  std::string postingTypeCall = "C";     // PT of a call posting
  std::string postingTypeMinibar = "M";  // PT of a minibar posting
  std::string salesOutlet;               // SO, when not empty
  int retrySeconds = 60;                 // an RY is sent again after this long
  int answerWarnSeconds = 60;            // a PS without PA this long is reported
  int swapTimeoutSeconds = 600;
  SwapAtStart swapAtStart = SwapAtStart::kFirst;
};

// A call record from the exchange, as pbxhost has it (and rated it).
struct CallData {
  std::string extension;
  DateTime start;
  std::int64_t durationSeconds = 0;
  std::string dialled;
  std::int64_t pulses = 0;
  std::optional<std::int64_t> amount;
};

// What happened, for the desk, the operator log and the tests. Texts never carry
// the guest's name.
struct EngineEvent {
  enum class Kind {
    kGuest,          // a check-in, check-out, move or change applied
    kWakeup,         // a wake-up taken, set, cleared or answered
    kPosted,         // a posting answered OK
    kRefused,        // a posting the PMS refused: kept, not sent again
    kHeld,           // a call outside a guest's stay: kept, not posted
    kCommandFailed,  // a command the exchange did not take
    kSwap,           // a database swap asked, begun or ended
    kIgnored,        // a record this link does not take, or an answer for nothing
    kWaiting,        // a posting still without its answer
    kLink,           // the link came up, went down, or read a bad frame
  };
  Kind kind = Kind::kIgnored;
  std::string room;
  std::string text;
};

// Where the engine's records for the PMS go: the link, through the session.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Sends a business record; the tag comes back in Engine::Delivered. 0: not sent.
  virtual std::uint64_t Send(const Record& record) = 0;
  // The peer takes records of this type.
  virtual bool Wants(const std::string& type) = 0;
};

class Engine {
 public:
  Engine(EngineSettings settings, PmsStore& store, ExchangeCommands& exchange, RecordSink& sink);

  // From the link.
  void LinkAlive(const Instant& now);
  void LinkDown();
  void OnRecord(const Record& record, const Instant& now);
  void Delivered(std::uint64_t tag);

  // From the exchange.
  void Call(const CallData& call, const Instant& now);
  void CommandFinished(std::int64_t command, bool ok, const Instant& now);
  void WakeupResult(const std::string& extension, int status, const Instant& now);
  void RoomStatus(const std::string& extension, const std::string& status1,
                  const std::string& status2, const Instant& now);

  // From the desk: a database swap, now or at the next link start.
  void RequestSwap(const Instant& now);
  // Timers, and sending what waits. Call after every input; cheap when idle.
  void Pump(const Instant& now);

  std::vector<EngineEvent> TakeEvents();
  bool swapping() const { return swapping_; }
  const EngineSettings& settings() const { return settings_; }

 private:
  // Guests (engine_guests.cpp).
  void CheckIn(const Record& record, const Instant& now);
  void CheckOut(const Record& record, const Instant& now);
  void Change(const Record& record, const Instant& now);
  void OpenRoom(const GuestStay& stay);
  void CloseRoom(const std::string& room, const Instant& now);
  void Commands(const std::vector<CommandTemplate>& commands, const std::string& room);
  std::int64_t Command(const ExchangeCommand& command, const std::string& room);
  GuestStay StayOf(const Record& record, const Instant& now) const;
  std::string Extension(const std::string& room) const;
  std::string RoomOf(const std::string& extension) const;
  // The swap (engine_guests.cpp).
  void SwapStart(const Instant& now);
  void SwapEnd(const Instant& now);
  void SendSwapRequest(const Instant& now);

  // Wake-ups (engine_wakeups.cpp).
  void WakeupRequest(const Record& record, const Instant& now);
  void WakeupClear(const Record& record, const Instant& now);
  void ScheduleWakeups(const Instant& now);
  void MoveWakeups(const std::string& from, const std::string& to);
  void DropWakeups(const std::string& room, const Instant& now);
  bool WakeupCommandFinished(std::int64_t command, bool ok, const Instant& now);
  void AnswerWakeup(Wakeup& wakeup, const std::string& status, const Instant& now);
  void Answer(const std::string& room, const std::string& date, const std::string& time,
              const std::string& status, const Instant& now);

  // Postings (engine_postings.cpp).
  void PostingAnswer(const Record& record, const Instant& now);
  void SendPosting(const Instant& now);
  void SendOutbound();
  Record PostingRecord(const Posting& posting) const;
  void Hold(Posting posting, const std::string& why);

  void Emit(EngineEvent::Kind kind, const std::string& room, const std::string& text);

  EngineSettings settings_;
  PmsStore& store_;
  ExchangeCommands& exchange_;
  RecordSink& sink_;
  bool alive_ = false;
  bool nightAudit_ = false;  // between NS and NE: postings wait
  // The swap: asked (DR sent), under way (DS came), and what it announced.
  bool swapWanted_ = false;
  bool swapping_ = false;
  std::int64_t swapSinceMs_ = 0;
  std::map<std::string, GuestStay> swapGuests_;
  // The posting sent on this link and not yet answered.
  std::optional<std::int64_t> outstanding_;
  std::int64_t outstandingSinceMs_ = 0;
  bool outstandingWarned_ = false;
  std::int64_t retryAtMs_ = 0;                              // an RY'd posting waits until then
  std::map<std::uint64_t, std::int64_t> outboundInFlight_;  // link tag -> outbound id
  std::set<std::int64_t> outboundSent_;
  // Commands queued for guests, by id: a failure is reported with its room.
  std::map<std::int64_t, std::string> commandRooms_;
  std::int64_t nowMs_ = 0;
  std::vector<EngineEvent> events_;
};

}  // namespace pbx::pms
