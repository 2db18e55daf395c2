// SPDX-License-Identifier: Apache-2.0
#include "exchange.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace pbxsim {

namespace {

constexpr size_t kPasswordSize = 10;
constexpr size_t kExtensionSize = 3;

// The host commands and the length of their payloads; each begins with the extension.
struct CommandShape {
  uint8_t packetType;
  size_t length;
};

constexpr CommandShape kCommands[] = {
    {type::kClassFollowUp, 3}, {type::kClearMeter, 3}, {type::kSetClass, 4},
    {type::kClosePhone, 3},    {type::kSetWakeup, 5},  {type::kCancelWakeup, 3},
};

const CommandShape* FindCommand(uint8_t packetType) {
  for (const CommandShape& shape : kCommands) {
    if (shape.packetType == packetType) return &shape;
  }
  return nullptr;
}

std::optional<std::string> Extension(std::span<const uint8_t> data) {
  if (data.size() < kExtensionSize) return std::nullopt;
  return ParseDigitField(data.first(kExtensionSize));
}

bool ValidCommand(const Frame& frame, const CommandShape& shape) {
  if (frame.data.size() != shape.length || !Extension(frame.data)) return false;
  if (frame.type == type::kSetWakeup) return frame.data[3] < 24 && frame.data[4] < 60;
  return true;
}

// The clock packet: day, month, year high byte, year low byte, hour, minute.
std::optional<DateTime> ClockPayload(std::span<const uint8_t> data) {
  if (data.size() != 6) return std::nullopt;
  DateTime when;
  when.day = data[0];
  when.month = data[1];
  when.year = data[2] << 8 | data[3];
  when.hour = data[4];
  when.minute = data[5];
  if (when.day < 1 || when.day > DaysInMonth(when.year, when.month)) return std::nullopt;
  if (when.hour > 23 || when.minute > 59) return std::nullopt;
  return when;
}

bool PasswordMatches(std::span<const uint8_t> data, const std::string& password) {
  std::string expected = password.substr(0, kPasswordSize);
  expected.resize(kPasswordSize, ' ');
  return data.size() == kPasswordSize && std::equal(data.begin(), data.end(), expected.begin());
}

int64_t NextDue(int64_t now, int hour, int minute) {
  DateTime due = DateTimeFromMs(now);
  due.hour = hour;
  due.minute = minute;
  due.second = 0;
  const int64_t today = MsFromDateTime(due);
  return today < now ? today + kMsPerDay : today;
}

}  // namespace

Exchange::Exchange(Config config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)), faults_(config_.faults) {
  if (!clock_) clock_ = [] { return int64_t{0}; };
}

// ---- the driver's side of the line ----

void Exchange::OnWrite(std::span<const uint8_t> bytes) {
  Poll();
  stats_.bytesReceived += bytes.size();
  for (uint8_t byte : faults_.Incoming(bytes))
    Parse(byte);
}

void Exchange::OnLineControl(int level) {
  Poll();
  if (level != lineControl_) ++stats_.lineControlChanges;
  lineControl_ = level;
}

std::optional<uint8_t> Exchange::ReadByte() {
  Poll();
  if (silent() || out_.empty()) return std::nullopt;
  Chunk& chunk = out_.front();
  const uint8_t byte = chunk.bytes[chunk.next++];
  ++stats_.bytesSent;
  if (chunk.next >= chunk.bytes.size()) {
    const Chunk done = std::move(chunk);
    out_.pop_front();
    OnChunkRead(done);
  }
  return byte;
}

bool Exchange::HasOutput() const {
  return !out_.empty() && !silent();
}

bool Exchange::silent() const {
  return Now() < silentUntilMs_;
}

void Exchange::Poll() {
  const int64_t now = Now();
  CheckWakeups(now);
  if (now >= silentUntilMs_) CheckResend(now);
}

std::optional<int64_t> Exchange::NextEventMs() const {
  std::optional<int64_t> next = nextWakeupMs_;
  const auto consider = [&next](int64_t at) {
    if (!next || at < *next) next = at;
  };
  std::optional<int64_t> resend;
  if (!held_.empty() && delivery_ == Delivery::kDelivered)
    resend = deliveredAtMs_ + config_.answerTimeoutMs;
  else if (!held_.empty() && delivery_ == Delivery::kRefused)
    resend = retryAtMs_;
  // Nothing is resent while the exchange is silent; what it holds back goes out after.
  if (resend) consider(std::max(*resend, silentUntilMs_));
  if (!out_.empty() && silent()) consider(silentUntilMs_);
  return next;
}

// ---- what the exchange produces by itself ----

uint64_t Exchange::Hold(Record record) {
  record.id = nextId_++;
  held_.push_back(HeldRecord{std::move(record), 0});
  return held_.back().record.id;
}

void Exchange::SendNow(uint8_t packetType, std::span<const uint8_t> data) {
  SendFrame(packetType, data, std::nullopt);
}

void Exchange::SetAnswer(uint8_t packetType, Answer answer) {
  answerOverrides_[packetType] = answer;
}

void Exchange::ClearAnswer(uint8_t packetType) {
  answerOverrides_.erase(packetType);
}

void Exchange::AnswerNextCommands(int count, Answer answer) {
  nextCommandsLeft_ = std::max(count, 0);
  nextCommandsAnswer_ = answer;
}

void Exchange::Silence(int64_t durationMs) {
  ++stats_.silences;
  silentUntilMs_ = std::max(silentUntilMs_, Now() + durationMs);
}

void Exchange::Restart() {
  ++stats_.restarts;
  LinkDown();
  parser_.Reset();
  startBytesSeen_ = false;
}

// ---- received frames ----

void Exchange::Parse(uint8_t byte) {
  std::optional<ParseEvent> event = parser_.Feed(byte);
  stats_.garbageBytes = parser_.garbageBytes();
  if (!event) return;
  switch (event->kind) {
    case ParseEvent::Kind::kLinkStartBytes:
      ++stats_.linkStartBytes;
      startBytesSeen_ = !silent();
      return;
    case ParseEvent::Kind::kInvalid:
      ++stats_.invalidFrames;
      startBytesSeen_ = false;
      if (stats_.invalidLog.size() < kInvalidLogSize) {
        stats_.invalidLog.push_back(InvalidFrame{event->error, std::move(event->raw)});
      }
      return;
    case ParseEvent::Kind::kFrame:
      HandleFrame(event->frame);
      return;
  }
}

void Exchange::HandleFrame(const Frame& frame) {
  ++stats_.framesReceived[frame.type];
  const bool afterStartBytes = std::exchange(startBytesSeen_, false);
  if (silent()) {
    ++stats_.ignoredFrames;
    return;
  }
  if (linkUp_ && faults_.DrawRestart()) return Restart();
  if (linkUp_ && faults_.DrawSilence()) return Silence(config_.faults.silenceMs);
  if (frame.type == type::kLinkEnd) {
    if (!frame.data.empty()) ++stats_.malformedRequests;
    return LinkDown();
  }
  if (frame.type == type::kLinkStart) return HandleLinkStart(frame, afterStartBytes);
  if (!linkUp_) {
    ++stats_.ignoredFrames;
    return;
  }
  HandleRequest(frame);
}

void Exchange::HandleLinkStart(const Frame& frame, bool afterStartBytes) {
  if (!afterStartBytes) {
    ++stats_.ignoredFrames;
    return;
  }
  const bool valid = frame.data.empty();
  if (!valid) ++stats_.malformedRequests;
  const Answer answer = Decide(type::kLinkStart, valid, Answer::kErr);
  if (valid && answer == Answer::kAck) {
    LinkDown();  // a new session: whatever was under way is over
    linkUp_ = true;
    ++stats_.linkStarts;
  }
  SendAnswer(answer);
}

void Exchange::HandleRequest(const Frame& frame) {
  switch (frame.type) {
    case type::kAck:
    case type::kNack:
    case type::kErr:
      return HandleDriverAnswer(frame);
    case type::kLogin:
      return HandleLogin(frame);
    default:
      break;
  }
  if (!loggedIn_) {
    ++stats_.refusedRequests;
    return SendAnswer(config_.notLoggedIn);
  }
  if (frame.type == type::kSetClock) return HandleClock(frame);
  if (frame.type == type::kCollect) return HandleCollect(frame);
  if (FindCommand(frame.type) != nullptr) return HandleCommand(frame);
  ++stats_.unknownRequests;
  SendAnswer(Decide(frame.type, false, Answer::kErr));
}

void Exchange::HandleDriverAnswer(const Frame& frame) {
  // An answer lost on the line never reaches the exchange: a record under way then
  // waits for its answer as if none had been sent, and goes out again.
  if (faults_.DrawLostAnswer()) return;
  if (!frame.data.empty()) ++stats_.malformedRequests;
  if (frame.type == type::kAck) ++stats_.acksReceived;
  if (frame.type == type::kNack) ++stats_.nacksReceived;
  if (frame.type == type::kErr) ++stats_.errsReceived;
  if (delivery_ != Delivery::kDelivered) {
    ++stats_.strayAnswers;
    return;
  }
  if (frame.type != type::kAck) {
    delivery_ = Delivery::kRefused;
    retryAtMs_ = Now() + config_.retryDelayMs;
    return;
  }
  ++stats_.recordsAcked;
  stats_.ackedIds.push_back(held_.front().record.id);
  if (config_.onAcked) config_.onAcked(held_.front().record);
  held_.pop_front();
  delivery_ = Delivery::kNone;
  if (config_.drainAfterAck && !held_.empty()) SendFirstHeld();
}

void Exchange::HandleLogin(const Frame& frame) {
  const bool valid = frame.data.size() == kPasswordSize;
  if (!valid) ++stats_.malformedRequests;
  const bool right = PasswordMatches(frame.data, config_.password);
  const Answer answer = Decide(type::kLogin, right, valid ? config_.wrongPassword : Answer::kErr);
  loggedIn_ = right && answer == Answer::kAck;
  if (loggedIn_) {
    ++stats_.logins;
  } else {
    ++stats_.failedLogins;
  }
  SendAnswer(answer);
}

void Exchange::HandleClock(const Frame& frame) {
  const std::optional<DateTime> when = ClockPayload(frame.data);
  if (!when) ++stats_.malformedRequests;
  const Answer answer = Decide(type::kSetClock, when.has_value(), Answer::kErr);
  if (when && answer == Answer::kAck) clockSet_ = when;
  SendAnswer(answer);
}

void Exchange::HandleCollect(const Frame& frame) {
  const bool valid = frame.data.empty();
  if (!valid) ++stats_.malformedRequests;
  const Answer answer = Decide(type::kCollect, valid, Answer::kErr);
  if (!valid || answer != Answer::kAck) return SendAnswer(answer);
  switch (delivery_) {
    case Delivery::kOnLine:
      return;  // the record is already on its way
    case Delivery::kDelivered:
    case Delivery::kRefused:
      return SendFirstHeld();  // asked again: the same record once more
    case Delivery::kNone:
      if (!held_.empty()) return SendFirstHeld();
      ++stats_.noRecordAnswers;
      return SendFrame(type::kNoRecords, {}, std::nullopt);
  }
}

void Exchange::HandleCommand(const Frame& frame) {
  const bool valid = ValidCommand(frame, *FindCommand(frame.type));
  if (!valid) ++stats_.malformedRequests;
  const Answer answer = Decide(frame.type, valid, Answer::kErr);
  if (valid && answer == Answer::kAck) ApplyCommand(frame);
  // The driver sends the follow-up of a class change without waiting for an
  // answer: an ACK to it would be taken for the answer to its next request.
  if (frame.type == type::kClassFollowUp && answer == Answer::kAck) return;
  SendAnswer(answer);
}

void Exchange::ApplyCommand(const Frame& frame) {
  const std::string extension = *Extension(frame.data);
  // Commands, not packets: the follow-up belongs to the class change before it.
  if (frame.type != type::kClassFollowUp) ++stats_.commandsApplied;
  switch (frame.type) {
    case type::kSetWakeup: {
      const int hour = frame.data[3];
      const int minute = frame.data[4];
      wakeups_[extension] = WakeupSetting{hour, minute, NextDue(Now(), hour, minute)};
      return RefreshNextWakeup();
    }
    case type::kCancelWakeup:
      wakeups_.erase(extension);
      return RefreshNextWakeup();
    case type::kSetClass:
      classes_[extension] = frame.data[3];
      return;
    case type::kClassFollowUp:
      classFollowUps_.push_back(extension);
      return;
    case type::kClosePhone:
      closedPhones_.insert(extension);
      return;
    case type::kClearMeter:
      meterClears_.push_back(extension);
      return;
    default:
      return;
  }
}

// The natural answer is ACK for a valid request and the refusal otherwise; an override
// replaces it (the next-N override only for commands).
Answer Exchange::Decide(uint8_t packetType, bool valid, Answer refusal) {
  Answer answer = valid ? Answer::kAck : refusal;
  const auto found = answerOverrides_.find(packetType);
  if (FindCommand(packetType) != nullptr && nextCommandsLeft_ > 0) {
    --nextCommandsLeft_;
    answer = nextCommandsAnswer_;
  } else if (found != answerOverrides_.end()) {
    answer = found->second;
  }
  if (!valid || answer != Answer::kAck) ++stats_.refusedRequests;
  return answer;
}

// ---- sending ----

void Exchange::SendAnswer(Answer answer) {
  switch (answer) {
    case Answer::kAck:
      return SendFrame(type::kAck, {}, std::nullopt);
    case Answer::kNack:
      return SendFrame(type::kNack, {}, std::nullopt);
    case Answer::kErr:
      return SendFrame(type::kErr, {}, std::nullopt);
    case Answer::kSilent:
      return;
  }
}

void Exchange::SendFrame(uint8_t packetType, std::span<const uint8_t> data,
                         std::optional<uint64_t> recordId) {
  ++stats_.framesSent[packetType];
  const std::vector<uint8_t> frame = BuildFrame(packetType, data);
  Chunk chunk{faults_.Outgoing(frame), 0, recordId};
  if (chunk.bytes.empty()) return OnChunkRead(chunk);  // lost on the line entirely
  out_.push_back(std::move(chunk));
}

void Exchange::SendFirstHeld() {
  HeldRecord& first = held_.front();
  if (first.sends > 0) ++stats_.duplicateSends;
  ++first.sends;
  ++stats_.recordsSent;
  delivery_ = Delivery::kOnLine;
  SendFrame(first.record.type, first.record.data, first.record.id);
}

// The answer to a record can only come once the driver has read all of it.
void Exchange::OnChunkRead(const Chunk& chunk) {
  if (!chunk.recordId || delivery_ != Delivery::kOnLine || held_.empty()) return;
  if (held_.front().record.id != *chunk.recordId) return;
  delivery_ = Delivery::kDelivered;
  deliveredAtMs_ = Now();
}

void Exchange::LinkDown() {
  linkUp_ = false;
  loggedIn_ = false;
  out_.clear();
  delivery_ = Delivery::kNone;
}

// ---- time ----

void Exchange::CheckWakeups(int64_t now) {
  if (!nextWakeupMs_ || now < *nextWakeupMs_) return;
  // Every wake-up call that has fallen due becomes a wake-up status record.
  for (auto it = wakeups_.begin(); it != wakeups_.end();) {
    if (it->second.dueMs > now) {
      ++it;
      continue;
    }
    Hold(ToRecord(WakeupStatus{DateTimeFromMs(it->second.dueMs), it->first, config_.wakeupStatus}));
    ++stats_.wakeupsDue;
    it = wakeups_.erase(it);
  }
  RefreshNextWakeup();
  // Announce the new records, unless a record is under way (the driver would then ask
  // for it once more) or the exchange is silent.
  const bool quiet = delivery_ == Delivery::kNone && now >= silentUntilMs_;
  if (config_.announceWithFE && linkUp_ && loggedIn_ && quiet) {
    SendFrame(type::kCollectPlease, {}, std::nullopt);
  }
}

void Exchange::CheckResend(int64_t now) {
  if (held_.empty()) return;
  if (delivery_ == Delivery::kDelivered && now - deliveredAtMs_ >= config_.answerTimeoutMs) {
    ++stats_.answerTimeouts;
    SendFirstHeld();
  } else if (delivery_ == Delivery::kRefused && now >= retryAtMs_) {
    SendFirstHeld();
  }
}

void Exchange::RefreshNextWakeup() {
  nextWakeupMs_.reset();
  for (const auto& [extension, setting] : wakeups_) {
    if (!nextWakeupMs_ || setting.dueMs < *nextWakeupMs_) nextWakeupMs_ = setting.dueMs;
  }
}

}  // namespace pbxsim
