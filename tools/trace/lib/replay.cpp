// SPDX-License-Identifier: Apache-2.0
#include "replay.h"

#include "packets.h"

namespace pbxtrace {

namespace {

namespace type = pbxsim::type;

bool Matches(const ExpectedFrame& want, const pbxsim::Frame& got) {
  return want.type == got.type && (want.typeOnly || want.data == got.data);
}

std::string Name(uint8_t t) {
  return FrameName(Direction::kTransmitted, t);
}

// The answer to the n-th time a request came: as the trace answered its n-th answered
// time, or, once those are used up, as it answered the last. A time the trace's exchange
// did not answer is passed over: there the answer was lost to what came after it (a bad
// packet that ended the run), which a request at another moment does not meet.
const ReplayLine* Nth(const Answers& answers, size_t n) {
  const ReplayLine* last = nullptr;
  for (const std::optional<ReplayLine>& a : answers) {
    if (!a) continue;
    last = &*a;
    if (n-- == 0) break;
  }
  return last;
}

ReplayLine PlainAck() {
  ReplayLine line;
  line.bytes = pbxsim::BuildFrame(type::kAck, {});
  return line;
}

}  // namespace

Replayer::Replayer(ReplayScript script, ReplayOptions options)
    : script_(std::move(script)), options_(options) {}

void Replayer::OnWrite(std::span<const uint8_t> bytes, int64_t nowMs) {
  if (!startMs_) {
    startMs_ = nowMs;  // the host is there: the clock of the replay starts
    waitingSinceMs_ = nowMs;
  }
  for (uint8_t b : bytes) {
    std::optional<pbxsim::ParseEvent> event = parser_.Feed(b);
    if (event && event->kind == pbxsim::ParseEvent::Kind::kFrame) OnFrame(event->frame, nowMs);
  }
}

void Replayer::OnFrame(const pbxsim::Frame& frame, int64_t /*nowMs*/) {
  const uint8_t t = frame.type;
  if (t == type::kLinkEnd) return;  // the end of a run, or the first step of a link start
  const ReplayStep* step = next_ < script_.steps.size() ? &script_.steps[next_] : nullptr;
  if (step != nullptr && matched_ < step->expected.size() &&
      Matches(step->expected[matched_], frame)) {
    ++matched_;
    ++stats_.framesMatched;
    return;
  }
  if (IsHostCommand(t) || IsSessionRequest(t)) {
    if (Answer(frame)) return;
    ++stats_.unknownCommands;
    Diverged("it sent " + Name(t) + " " + HexText(frame.data) +
             ", a command the trace does not have");
    return;
  }
  ++stats_.framesUnexpected;
  if (t == type::kCollect) return;  // a poll at another moment: the driver polls by its clock
  std::string where = "the end of the trace";
  if (step != nullptr && matched_ < step->expected.size()) {
    where = Name(step->expected[matched_].type) + " (its line " +
            std::to_string(step->expected[matched_].line) + ")";
  } else if (step != nullptr) {
    where = "nothing before its line " + std::to_string(step->said.line);
  }
  Diverged("it sent " + Name(t) + " where the trace has " + where);
}

bool Replayer::Answer(const pbxsim::Frame& frame) {
  const RequestKey key = KeyOf(frame.type, frame.data);
  const ReplayLine* answer = nullptr;
  if (auto it = script_.answers.find(key); it != script_.answers.end()) {
    answer = Nth(it->second, used_[key]++);
  } else if (IsSessionRequest(frame.type)) {
    // One the driver makes where the trace has none: as the trace answered such.
    auto fallback = script_.fallback.find(key);
    if (fallback != script_.fallback.end()) answer = Nth(fallback->second, usedFallback_[key]++);
    static const ReplayLine kAck = PlainAck();
    if (answer == nullptr) answer = &kAck;
  } else {
    return false;
  }
  if (answer != nullptr) {  // none: a command the trace's exchange never answered
    ready_.push_back(*answer);
    ++stats_.answered;
  }
  return true;
}

void Replayer::Diverged(const std::string& what) {
  ++stats_.divergences;
  if (!divergence_.empty()) return;
  if (next_ < script_.steps.size()) {
    divergence_ = "before the trace's line " + std::to_string(script_.steps[next_].said.line) +
                  " (" + FormatWhen(script_.steps[next_].said.when, false) + "): " + what;
  } else {
    divergence_ = "after the trace's last line: " + what;
  }
}

bool Replayer::Due(int64_t nowMs) const {
  const ReplayStep& step = script_.steps[next_];
  if (options_.pace) {
    return nowMs - *startMs_ >= (step.said.when - script_.steps.front().said.when) * 1000;
  }
  return matched_ == step.expected.size() || nowMs - waitingSinceMs_ >= options_.stallMs;
}

void Replayer::Send(const ReplayLine& line) {
  out_.insert(out_.end(), line.bytes.begin(), line.bytes.end());
  stats_.bytesSent += line.bytes.size();
  silenceDue_ = line.endsInSilence;
  silenceSeen_ = false;
}

void Replayer::Check(int64_t nowMs) {
  const ReplayStep& step = script_.steps[next_];
  if (options_.pace || matched_ == step.expected.size()) return;
  ++stats_.stalls;
  const ExpectedFrame& missing = step.expected[matched_];
  Diverged("it did not send " + Name(missing.type) + " (the trace's line " +
           std::to_string(missing.line) + ") within " +
           std::to_string((nowMs - waitingSinceMs_) / 1000) + " s");
}

std::optional<uint8_t> Replayer::ReadByte(int64_t nowMs) {
  if (!startMs_) return std::nullopt;  // no host yet
  if (out_.empty()) {
    if (silenceDue_ && !silenceSeen_) {
      // The driver finds the line empty: its read ends here, as it did in the trace.
      silenceSeen_ = true;
      emptySinceMs_ = nowMs;
      return std::nullopt;
    }
    const bool quiet = !silenceDue_ || nowMs - emptySinceMs_ >= options_.idleMs;
    if (quiet && !ready_.empty()) {
      Send(ready_.front());
      ready_.pop_front();
    } else if (quiet && next_ < script_.steps.size() && Due(nowMs)) {
      Check(nowMs);
      Send(script_.steps[next_].said);
      ++stats_.stepsSent;
      ++next_;
      matched_ = 0;
      waitingSinceMs_ = nowMs;
    }
  }
  if (out_.empty()) return std::nullopt;
  const uint8_t b = out_.front();
  out_.pop_front();
  return b;
}

}  // namespace pbxtrace
