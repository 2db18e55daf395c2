// SPDX-License-Identifier: Apache-2.0
#include "replay_script.h"

#include "frame/frame.h"
#include "packets.h"

namespace pbxtrace {

namespace {

namespace type = pbxsim::type;

bool Whole(const Packet& p) {
  return p.type && !IsBad(p.verdict);
}

// A received line the driver answered before it traced it.
bool AnsweredFirst(const TraceLine& tx, const TraceLine& rx) {
  if (tx.direction != Direction::kTransmitted || rx.direction != Direction::kReceived) return false;
  const std::vector<Packet> answer = DecodeLine(tx);
  const std::vector<Packet> read = DecodeLine(rx);
  return answer.size() == 1 && (answer[0].type == type::kAck || answer[0].type == type::kNack) &&
         !read.empty() && read.back().verdict == Verdict::kCutShort;
}

// The request awaiting the exchange's answer, as the trace is walked.
struct Pending {
  Answers* pulled = nullptr;   // an entry of the answers
  Answers* session = nullptr;  // an entry of the fallback
  bool any = false;            // a request of any kind (a collect too)
};

class Builder {
 public:
  ReplayScript Build(std::span<const TraceLine> lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].problem.empty()) continue;
      if (i + 1 < lines.size() && lines[i + 1].problem.empty() &&
          AnsweredFirst(lines[i], lines[i + 1])) {
        Received(lines[i + 1]);
        Transmitted(lines[i]);
        ++i;
        continue;
      }
      if (lines[i].direction == Direction::kTransmitted) {
        Transmitted(lines[i]);
      } else {
        Received(lines[i]);
      }
    }
    return std::move(script_);
  }

 private:
  void Transmitted(const TraceLine& line) {
    for (const Packet& p : DecodeLine(line)) {
      if (!Whole(p)) continue;
      const uint8_t t = *p.type;
      if (t == type::kLinkEnd) {
        pending_ = {};
        continue;
      }
      const bool request = IsHostCommand(t) || IsSessionRequest(t) || t == type::kCollect;
      const bool timerClock = t == type::kSetClock && lastRequest_ != type::kLogin;
      if (request) lastRequest_ = t;
      if (IsHostCommand(t) || timerClock) {
        Answers& answers = script_.answers[KeyOf(t, p.data)];
        answers.emplace_back();
        pending_ = {&answers, nullptr, true};
        continue;  // the host or the timer chose its moment: no part of the flow
      }
      if (IsSessionRequest(t)) {
        Answers& answers = script_.fallback[KeyOf(t, p.data)];
        answers.emplace_back();
        pending_ = {nullptr, &answers, true};
      } else if (t == type::kCollect && !afterRecordsWaiting_) {
        pending_ = {nullptr, nullptr, true};
      }
      const bool typeOnly = t == type::kSetClock || t == type::kLogin;
      expected_.push_back({t, typeOnly ? std::vector<uint8_t>{} : p.data, typeOnly, line.number});
    }
    afterRecordsWaiting_ = false;
  }

  void Received(const TraceLine& line) {
    if (line.bytes.empty()) return;
    const std::vector<Packet> packets = DecodeLine(line);
    ReplayLine said{line.bytes, false, line.when, line.number};
    const Verdict last = packets.empty() ? Verdict::kWhole : packets.back().verdict;
    said.endsInSilence = last == Verdict::kCutShort || last == Verdict::kNoise;
    bool answer = false;
    for (const Packet& p : packets) {
      answer = answer || (Whole(p) && IsAnswerType(*p.type));
      afterRecordsWaiting_ = Whole(p) && p.type == type::kCollectPlease;
    }
    const bool message = !packets.empty() && Whole(packets.back());
    if (answer && pending_.pulled != nullptr) {
      pending_.pulled->back() = said;  // answered whenever the request comes
      pending_ = {};
      return;
    }
    if (answer && pending_.session != nullptr) pending_.session->back() = said;
    if (answer ||
        (message && pending_.any && pending_.pulled == nullptr && pending_.session == nullptr)) {
      pending_ = {};
    }
    script_.steps.push_back({std::move(said), std::move(expected_)});
    expected_.clear();
  }

  ReplayScript script_;
  std::vector<ExpectedFrame> expected_;
  Pending pending_;
  uint8_t lastRequest_ = 0;
  bool afterRecordsWaiting_ = false;
};

}  // namespace

bool IsHostCommand(uint8_t t) {
  switch (t) {
    case type::kClassFollowUp:
    case type::kClearMeter:
    case type::kSetClass:
    case type::kClosePhone:
    case type::kSetWakeup:
    case type::kCancelWakeup:
      return true;
    default:
      return false;
  }
}

bool IsSessionRequest(uint8_t t) {
  return t == type::kLinkStart || t == type::kLogin || t == type::kSetClock;
}

RequestKey KeyOf(uint8_t t, std::span<const uint8_t> data) {
  if (!IsHostCommand(t)) return {t, {}};  // the clock carries the time, the login is masked
  return {t, std::vector<uint8_t>(data.begin(), data.end())};
}

ReplayScript BuildReplay(std::span<const TraceLine> lines) {
  return Builder().Build(lines);
}

}  // namespace pbxtrace
