// SPDX-License-Identifier: Apache-2.0
// The telephone exchange's side of the serial protocol, as a state machine with no I/O
// and no threads of its own. Whoever drives it plays the serial line:
//
//   pbxsim::Exchange pbx(config, [&] { return nowMs; });  // the caller's clock
//   pbx.OnWrite(bytes);        // the bytes of one WriteBytes call of the driver
//   pbx.OnLineControl(level);  // the driver set the line control
//   auto byte = pbx.ReadByte();  // the next byte for the driver's ReadByte, or nullopt
//
// When ReadByte has nothing on the line it returns nullopt and the caller simulates its
// read time-out (a test advances its virtual clock by 100 ms, a program waits). Every
// OnWrite and ReadByte first lets time-based behaviour happen (Poll): due wake-up calls,
// resending a refused or unanswered record, the end of a silence.
//
// What the exchange does:
//  - The link is down until the unframed start bytes (seven 0xEE, one 0x11) are
//    followed by the link-start frame 0xD6: then it answers ACK and the link is up.
//    The link-end frame 0xD7 takes it down without an answer. While it is down every
//    frame but the start sequence is ignored.
//  - Login 0xFD carries the password padded with blanks to ten bytes: ACK and logged
//    in, or the configured refusal. Before the login every other request is refused
//    with Config::notLoggedIn.
//  - Clock 0x31, the commands 0x2A, 0x2B, 0x25, 0x22, 0x27, 0x24: ACK and the state is
//    kept (see the accessors). The follow-up 0x22 of a class change is taken without
//    an ACK: the driver does not wait for one. A payload of the wrong length or with a bad
//    extension or time is answered ERR and changes nothing; so is a packet type it does not serve.
//  - Collect 0x21: the next held record, or a frame of type 0x00 when none is held.
//    A record stays held until the driver acknowledges it; an ACK deletes it and (with
//    drainAfterAck) sends the next one at once; a NACK or ERR sends it again after
//    retryDelayMs; no answer for answerTimeoutMs sends it again. A collect while a record
//    awaits its answer sends it again; while it is still on the line, nothing more. An
//    answer counts for the record only once the record has left the line completely;
//    other answers are counted as stray and ignored. The answers carry no reference, so an ACK the
//    driver gives for anything else (a frame from SendNow, a frame cut short) while a record awaits
//    its answer acknowledges that record, as it would with a real exchange.
//  - Any answer can be overridden per packet type, or for the next N commands. An
//    overridden answer other than ACK changes nothing; an override never makes a bad
//    request take effect.
//  - A due wake-up call becomes a wake-up status record (0x0A), held for collection and
//    announced with 0xFE when nothing else is under way.
//  - Faults (FaultProfile, all off by default) act on the bytes sent and, optionally,
//    received; Silence() and Restart() bring them about on demand.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "faults.h"
#include "frame/frame.h"
#include "records.h"

namespace pbxsim {

// Milliseconds of local wall time since 1970-01-01 00:00.
using Clock = std::function<int64_t()>;

// How the exchange answers a request.
enum class Answer { kAck, kNack, kErr, kSilent };

struct Config {
  std::string password;  // at most 10 characters
  Answer wrongPassword = Answer::kNack;
  Answer notLoggedIn = Answer::kNack;
  bool drainAfterAck = true;
  int64_t retryDelayMs = 1000;
  int64_t answerTimeoutMs = 5000;
  uint8_t wakeupStatus = 3;
  bool announceWithFE = true;
  FaultProfile faults;
  // Told of each record the driver acknowledged, just before the exchange deletes it.
  std::function<void(const Record&)> onAcked;
};

struct InvalidFrame {
  FrameError error{};
  std::vector<uint8_t> bytes;
};

struct Stats {
  std::array<uint64_t, 256> framesReceived{};  // valid frames, by type
  std::array<uint64_t, 256> framesSent{};      // frames put on the line, by type
  uint64_t invalidFrames = 0;
  std::vector<InvalidFrame> invalidLog;  // the first kInvalidLogSize of them
  uint64_t garbageBytes = 0;
  uint64_t linkStartBytes = 0;     // complete unframed start sequences
  uint64_t linkStarts = 0;         // link-start frames answered ACK
  uint64_t ignoredFrames = 0;      // link down, silence, or a 0xD6 without start bytes
  uint64_t malformedRequests = 0;  // wrong length, bad extension, time or date
  uint64_t unknownRequests = 0;    // a packet type the exchange does not serve
  uint64_t refusedRequests = 0;    // answered NACK, ERR or nothing by override or state
  uint64_t commandsApplied = 0;    // commands; a class change and its follow-up count once
  uint64_t logins = 0;
  uint64_t failedLogins = 0;
  uint64_t recordsSent = 0;     // every send of a held record, repeats included
  uint64_t duplicateSends = 0;  // sends of a record that had been sent before
  uint64_t recordsAcked = 0;
  std::vector<uint64_t> ackedIds;  // in order of acknowledgement
  uint64_t acksReceived = 0;
  uint64_t nacksReceived = 0;
  uint64_t errsReceived = 0;
  uint64_t strayAnswers = 0;  // ACK, NACK or ERR with no record awaiting one
  uint64_t answerTimeouts = 0;
  uint64_t noRecordAnswers = 0;  // type 0x00 frames sent
  uint64_t wakeupsDue = 0;
  uint64_t lineControlChanges = 0;
  uint64_t silences = 0;
  uint64_t restarts = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
};

inline constexpr size_t kInvalidLogSize = 32;

// A wake-up call falls due the next time the clock shows its hour and minute (at
// second 0), the moment it was set included.
struct WakeupSetting {
  int hour = 0;
  int minute = 0;
  int64_t dueMs = 0;
};

struct HeldRecord {
  Record record;
  int sends = 0;
};

class Exchange {
 public:
  Exchange(Config config, Clock clock);

  // The driver's side of the line.
  void OnWrite(std::span<const uint8_t> bytes);
  void OnLineControl(int level);
  std::optional<uint8_t> ReadByte();
  bool HasOutput() const;
  void Poll();
  // When time alone next changes what the exchange does (a wake-up call falls due, a
  // record is sent again, a silence ends); none while only the driver's bytes can.
  std::optional<int64_t> NextEventMs() const;

  // Records and frames the exchange produces by itself. Hold returns the record's id.
  uint64_t Hold(Record record);
  void SendNow(uint8_t packetType, std::span<const uint8_t> data);

  // Answer overrides: per packet type until cleared, or for the next N commands
  // (0x22, 0x24, 0x25, 0x27, 0x2A, 0x2B), which takes precedence.
  void SetAnswer(uint8_t packetType, Answer answer);
  void ClearAnswer(uint8_t packetType);
  void AnswerNextCommands(int count, Answer answer);

  // Faults on demand. A restart takes the link down and logs out; the record under way
  // counts as not sent and stays held, like every other held record.
  void Silence(int64_t durationMs);
  void Restart();

  bool linkUp() const { return linkUp_; }
  bool loggedIn() const { return loggedIn_; }
  bool silent() const;
  int lineControl() const { return lineControl_; }
  const std::optional<DateTime>& clockSet() const { return clockSet_; }
  const std::map<std::string, WakeupSetting>& wakeups() const { return wakeups_; }
  const std::map<std::string, uint8_t>& classes() const { return classes_; }
  const std::vector<std::string>& classFollowUps() const { return classFollowUps_; }
  const std::set<std::string>& closedPhones() const { return closedPhones_; }
  const std::vector<std::string>& meterClears() const { return meterClears_; }
  const std::deque<HeldRecord>& held() const { return held_; }
  const Stats& stats() const { return stats_; }
  const FaultStats& faultStats() const { return faults_.stats(); }

 private:
  // Where the first held record stands.
  enum class Delivery {
    kNone,       // not sent since it became first, or since a restart
    kOnLine,     // queued, not yet read completely by the driver
    kDelivered,  // read completely, awaiting the driver's answer
    kRefused,    // NACK or ERR: sent again at retryAtMs_
  };

  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t next = 0;
    std::optional<uint64_t> recordId;
  };

  int64_t Now() const { return clock_(); }
  void Parse(uint8_t byte);
  void HandleFrame(const Frame& frame);
  void HandleRequest(const Frame& frame);
  void HandleLinkStart(const Frame& frame, bool afterStartBytes);
  void HandleDriverAnswer(const Frame& frame);
  void HandleLogin(const Frame& frame);
  void HandleClock(const Frame& frame);
  void HandleCollect(const Frame& frame);
  void HandleCommand(const Frame& frame);
  void ApplyCommand(const Frame& frame);
  Answer Decide(uint8_t packetType, bool valid, Answer refusal);
  void SendAnswer(Answer answer);
  void SendFrame(uint8_t packetType, std::span<const uint8_t> data,
                 std::optional<uint64_t> recordId);
  void SendFirstHeld();
  void OnChunkRead(const Chunk& chunk);
  void LinkDown();
  void CheckWakeups(int64_t now);
  void CheckResend(int64_t now);
  void RefreshNextWakeup();

  Config config_;
  Clock clock_;
  FaultInjector faults_;
  FrameParser parser_;
  Stats stats_;

  bool linkUp_ = false;
  bool loggedIn_ = false;
  bool startBytesSeen_ = false;
  int lineControl_ = 0;
  int64_t silentUntilMs_ = 0;
  std::optional<DateTime> clockSet_;

  std::map<std::string, WakeupSetting> wakeups_;
  std::optional<int64_t> nextWakeupMs_;
  std::map<std::string, uint8_t> classes_;
  std::vector<std::string> classFollowUps_;
  std::set<std::string> closedPhones_;
  std::vector<std::string> meterClears_;

  std::map<uint8_t, Answer> answerOverrides_;
  int nextCommandsLeft_ = 0;
  Answer nextCommandsAnswer_ = Answer::kAck;

  std::deque<HeldRecord> held_;
  uint64_t nextId_ = 1;
  Delivery delivery_ = Delivery::kNone;
  int64_t deliveredAtMs_ = 0;
  int64_t retryAtMs_ = 0;

  std::deque<Chunk> out_;
};

}  // namespace pbxsim
