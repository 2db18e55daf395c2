// SPDX-License-Identifier: Apache-2.0
// How the packets of a trace fit together: which answer each request got and how
// long it took, which records the driver answered, repeats, duplicates and silences.
#include <algorithm>

#include "packets.h"
#include "sim/lib/frame.h"

namespace pbxtrace {

namespace {

namespace type = pbxsim::type;

bool IsAnswer(uint8_t t) {
  return t == type::kAck || t == type::kNack || t == type::kErr;
}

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

}  // namespace

void Analyse(std::vector<Packet>& packets, int64_t gapSeconds) {
  Packet* request = nullptr;  // the driver's request awaiting the exchange's answer
  Packet* record = nullptr;   // the exchange's message awaiting the driver's answer
  Packet* collect = nullptr;  // the collect the driver sends at once for "records waiting"
  const std::vector<uint8_t>* previousData = nullptr;
  bool linkStarted = false;
  // The driver answers a read that ended part-way and only then traces it: the ACK
  // or NACK just before such a line in the trace is the answer to it.
  std::vector<bool> answersCut(packets.size(), false);
  for (size_t i = 1; i < packets.size(); ++i) {
    Packet& cut = packets[i];
    const Packet& before = packets[i - 1];
    if (cut.direction == Direction::kReceived && cut.verdict == Verdict::kCutShort &&
        before.direction == Direction::kTransmitted &&
        (before.type == type::kAck || before.type == type::kNack)) {
      answersCut[i - 1] = true;
      cut.answer = before.name;
      cut.answerSeconds = cut.when - before.when;
    }
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    Packet& p = packets[i];
    if (i > 0 && p.when - packets[i - 1].when > gapSeconds) {
      p.gapBefore = p.when - packets[i - 1].when;
    }
    const bool rx = p.direction == Direction::kReceived;
    // The driver compares each message with the one read in the pass before it: a read
    // without a message, or a message without data, stands between two equal records.
    if (rx && !Whole(p)) previousData = nullptr;
    if (p.verdict == Verdict::kUnreadable || p.verdict == Verdict::kNoise) continue;
    if (rx && !Whole(p)) {
      if (p.verdict == Verdict::kCutShort) continue;  // answered in the first pass
      // A bad packet: the driver answers ERR and ends its run.
      p.record = true;
      record = &p;
      continue;
    }
    if (!p.type) continue;
    const uint8_t t = *p.type;
    if (rx) {
      if (IsAnswer(t)) {
        previousData = nullptr;
        if (request == nullptr) p.note = "no request awaits an answer";
        Answered(request, p);
        continue;
      }
      if (!p.data.empty() && previousData != nullptr && *previousData == p.data &&
          t != type::kNoRecords && t != type::kCollectPlease) {
        p.duplicate = true;
      }
      previousData = &p.data;
      if (collect != nullptr) {
        Answered(collect, p);
      } else if (request != nullptr && request->type == type::kCollect) {
        Answered(request, p);
      }
      if (t == type::kNoRecords || t == type::kCollectPlease) continue;
      Unanswered(record);
      p.record = true;
      record = &p;
      continue;
    }
    if (answersCut[i]) {
      p.detail = "answers the read cut short after it";
      continue;
    }
    if (IsAnswer(t)) {
      Answered(record, p);
      continue;
    }
    if (t == type::kLinkEnd) {
      // The end of a run, or the first step of a link start: nothing awaits any more.
      Unanswered(request);
      Unanswered(record);
      continue;
    }
    if (!IsRequest(t)) continue;
    if (t == type::kLinkStart && linkStarted) p.note = "the link starts again";
    if (t == type::kLinkStart) linkStarted = true;
    if (t == type::kCollect && i > 0 && packets[i - 1].direction == Direction::kReceived &&
        packets[i - 1].type == type::kCollectPlease && Whole(packets[i - 1])) {
      // Not a request of the slot: the request waiting there still waits.
      p.detail = "answers records waiting";
      collect = &p;
      continue;
    }
    p.request = true;
    if (request != nullptr) {
      if (request->type == p.type && request->data == p.data) p.repeat = request->repeat + 1;
      Unanswered(request);
    }
    request = &p;
  }
}

}  // namespace pbxtrace
