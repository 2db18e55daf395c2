// SPDX-License-Identifier: Apache-2.0
#include "analysis.h"

#include <string>

#include "frame/frame.h"

namespace pbxtrace {

namespace {

namespace type = pbxsim::type;

// Requests of the driver that the exchange answers.
bool IsRequest(uint8_t t) {
  switch (t) {
    case type::kCollect:
    case type::kClearMeter:
    case type::kSetClass:
    case type::kClosePhone:
    case type::kSetWakeup:
    case type::kCancelWakeup:
    case type::kSetClock:
    case type::kLogin:
    case type::kLinkStart:
      return true;
    default:
      return false;
  }
}

bool Whole(const Packet& p) {
  return p.verdict == Verdict::kWhole || p.verdict == Verdict::kMasked;
}

void Answered(Packet*& waiting, const Packet& by) {
  if (waiting == nullptr) return;
  waiting->answer = by.name;
  waiting->answerSeconds = by.when - waiting->when;
  waiting = nullptr;
}

void Unanswered(Packet*& waiting) {
  if (waiting == nullptr) return;
  waiting->answer = "none";
  waiting = nullptr;
}

bool IsCutAnswer(const Packet& before, const Packet& cut) {
  return cut.direction == Direction::kReceived && cut.verdict == Verdict::kCutShort &&
         before.direction == Direction::kTransmitted &&
         (before.type == type::kAck || before.type == type::kNack);
}

}  // namespace

void Analyser::Push(Packet packet) {
  if (lastWhen_ && packet.when - *lastWhen_ > gapSeconds_) {
    packet.gapBefore = packet.when - *lastWhen_;
  }
  lastWhen_ = packet.when;
  if (taken_ < window_.size()) {
    // The driver answers a read that ended part-way and only then traces it: the ACK or
    // NACK just before such a line in the trace is the answer to it.
    Packet& before = window_.back();
    answersCut_ = IsCutAnswer(before, packet);
    if (answersCut_) {
      packet.answer = before.name;
      packet.answerSeconds = packet.when - before.when;
    }
    Take(before);
    ++taken_;
  }
  window_.push_back(std::move(packet));
}

void Analyser::Finish() {
  if (taken_ < window_.size()) {
    answersCut_ = false;
    Take(window_.back());
    ++taken_;
  }
  finished_ = true;
  request_ = record_ = collect_ = nullptr;
}

bool Analyser::Settled(const Packet& p) const {
  return &p != request_ && &p != record_ && &p != collect_;
}

void Analyser::Forget(Packet& p) {
  for (Packet** waiting : {&request_, &record_, &collect_}) {
    if (*waiting != &p) continue;
    Unanswered(*waiting);
    p.note += std::string(p.note.empty() ? "" : "; ") + "no answer within the " +
              std::to_string(kWindow) + " packets after it";
  }
}

std::optional<Packet> Analyser::Pop() {
  if (window_.empty() || taken_ == 0) return std::nullopt;
  Packet& front = window_.front();
  if (!finished_ && !Settled(front)) {
    if (window_.size() <= kWindow) return std::nullopt;
    Forget(front);
  }
  Packet p = std::move(front);
  window_.pop_front();
  --taken_;
  return p;
}

void Analyser::Take(Packet& p) {
  const bool rx = p.direction == Direction::kReceived;
  const bool recordsWaitingBefore = lastWasRecordsWaiting_;
  lastWasRecordsWaiting_ = rx && p.type == type::kCollectPlease && Whole(p);
  // The driver compares each message with the one read in the pass before it: a read
  // without a message, or a message without data, stands between two equal records.
  if (rx && !Whole(p)) previousData_.reset();
  if (p.verdict == Verdict::kUnreadable || p.verdict == Verdict::kNoise) return;
  if (rx && !Whole(p)) {
    if (p.verdict == Verdict::kCutShort) return;  // answered by the packet before it
    // A bad packet: the driver answers ERR and ends its run.
    p.record = true;
    record_ = &p;
    return;
  }
  if (!p.type) return;
  const uint8_t t = *p.type;
  if (rx) {
    TakeReceived(p, t);
    return;
  }
  if (answersCut_) {
    p.detail = "answers the read cut short after it";
    return;
  }
  if (IsAnswerType(t)) {
    Answered(record_, p);
    return;
  }
  if (t == type::kLinkEnd) {
    // The end of a run, or the first step of a link start: nothing awaits any more.
    Unanswered(request_);
    Unanswered(record_);
    return;
  }
  if (!IsRequest(t)) return;
  if (t == type::kLinkStart && linkStarted_) p.note = "the link starts again";
  if (t == type::kLinkStart) linkStarted_ = true;
  if (t == type::kCollect && recordsWaitingBefore) {
    // Not a request of the slot: the request waiting there still waits.
    p.detail = "answers records waiting";
    collect_ = &p;
    return;
  }
  p.request = true;
  if (request_ != nullptr) {
    if (request_->type == p.type && request_->data == p.data) p.repeat = request_->repeat + 1;
    Unanswered(request_);
  }
  request_ = &p;
}

void Analyser::TakeReceived(Packet& p, uint8_t t) {
  if (IsAnswerType(t)) {
    previousData_.reset();
    if (request_ == nullptr) p.note = "no request awaits an answer";
    Answered(request_, p);
    return;
  }
  if (!p.data.empty() && previousData_ && *previousData_ == p.data && t != type::kNoRecords &&
      t != type::kCollectPlease) {
    p.duplicate = true;
  }
  previousData_ = p.data;
  if (collect_ != nullptr) {
    Answered(collect_, p);
  } else if (request_ != nullptr && request_->type == type::kCollect) {
    Answered(request_, p);
  }
  if (t == type::kNoRecords || t == type::kCollectPlease) return;
  Unanswered(record_);
  p.record = true;
  record_ = &p;
}

void Analyse(std::vector<Packet>& packets, int64_t gapSeconds) {
  Analyser analyser(gapSeconds);
  std::vector<Packet> analysed;
  analysed.reserve(packets.size());
  for (Packet& p : packets) {
    analyser.Push(std::move(p));
    while (std::optional<Packet> q = analyser.Pop())
      analysed.push_back(std::move(*q));
  }
  analyser.Finish();
  while (std::optional<Packet> q = analyser.Pop())
    analysed.push_back(std::move(*q));
  packets = std::move(analysed);
}

}  // namespace pbxtrace
