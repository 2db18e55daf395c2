// SPDX-License-Identifier: Apache-2.0
#include "replay.h"

#include "packets.h"

namespace pbxtrace {

namespace {

namespace type = pbxsim::type;

bool Matches(const ExpectedFrame& want, const pbxsim::Frame& got) {
  return want.type == got.type && (want.typeOnly || want.data == got.data);
}

}  // namespace

std::vector<ReplayStep> BuildReplay(std::span<const TraceLine> lines) {
  std::vector<ReplayStep> steps;
  std::vector<ExpectedFrame> pending;  // the driver's frames since the last received line
  for (size_t i = 0; i < lines.size(); ++i) {
    const TraceLine& line = lines[i];
    if (!line.problem.empty()) continue;
    const std::vector<Packet> packets = DecodeLine(line);
    if (line.direction == Direction::kTransmitted) {
      for (const Packet& p : packets) {
        if (!p.type || IsBad(p.verdict)) continue;
        const bool typeOnly = *p.type == type::kSetClock || *p.type == type::kLogin;
        pending.push_back({*p.type, p.data, typeOnly});
      }
      continue;
    }
    if (line.bytes.empty()) continue;
    ReplayStep step;
    step.bytes = line.bytes;
    step.when = line.when;
    step.line = line.number;
    const Verdict last = packets.empty() ? Verdict::kWhole : packets.back().verdict;
    step.endsInSilence = last == Verdict::kCutShort || last == Verdict::kNoise;
    // The driver answers a read that ended part-way before it traces it: that answer
    // comes after these bytes, not before.
    std::vector<ExpectedFrame> after;
    const bool answered = last == Verdict::kCutShort && !pending.empty() && i > 0 &&
                          lines[i - 1].direction == Direction::kTransmitted &&
                          (pending.back().type == type::kAck || pending.back().type == type::kNack);
    if (answered) {
      after.push_back(pending.back());
      pending.pop_back();
    }
    step.expected = std::move(pending);
    pending = std::move(after);
    steps.push_back(std::move(step));
  }
  return steps;
}

Replayer::Replayer(std::vector<ReplayStep> steps, ReplayOptions options)
    : steps_(std::move(steps)), options_(options) {}

void Replayer::OnWrite(std::span<const uint8_t> bytes, int64_t nowMs) {
  if (!startMs_) startMs_ = nowMs;
  for (uint8_t b : bytes) {
    std::optional<pbxsim::ParseEvent> event = parser_.Feed(b);
    if (!event || event->kind != pbxsim::ParseEvent::Kind::kFrame) continue;
    const bool expected = next_ < steps_.size() && matched_ < steps_[next_].expected.size() &&
                          Matches(steps_[next_].expected[matched_], event->frame);
    if (expected) {
      ++matched_;
      ++stats_.framesMatched;
    } else {
      ++stats_.framesUnexpected;
    }
  }
}

bool Replayer::Due(int64_t nowMs) const {
  const ReplayStep& step = steps_[next_];
  if (options_.pace) {
    return nowMs - *startMs_ >= (step.when - steps_.front().when) * 1000;
  }
  if (silenceDue_ && (!silenceSeen_ || nowMs - emptySinceMs_ < options_.idleMs)) return false;
  return matched_ == step.expected.size() || nowMs - waitingSinceMs_ >= options_.stallMs;
}

void Replayer::Release(int64_t nowMs) {
  const ReplayStep& step = steps_[next_];
  if (!options_.pace && matched_ < step.expected.size()) ++stats_.stalls;
  out_.insert(out_.end(), step.bytes.begin(), step.bytes.end());
  stats_.bytesSent += step.bytes.size();
  ++stats_.stepsSent;
  silenceDue_ = step.endsInSilence;
  silenceSeen_ = false;
  ++next_;
  matched_ = 0;
  waitingSinceMs_ = nowMs;
}

std::optional<uint8_t> Replayer::ReadByte(int64_t nowMs) {
  if (!startMs_) {
    startMs_ = nowMs;
    waitingSinceMs_ = nowMs;
  }
  if (out_.empty()) {
    if (silenceDue_ && !silenceSeen_) {
      // The driver finds the line empty: its read ends here, as it did in the trace.
      silenceSeen_ = true;
      emptySinceMs_ = nowMs;
      return std::nullopt;
    }
    if (next_ < steps_.size() && Due(nowMs)) Release(nowMs);
  }
  if (out_.empty()) return std::nullopt;
  const uint8_t b = out_.front();
  out_.pop_front();
  return b;
}

}  // namespace pbxtrace
