// SPDX-License-Identifier: Apache-2.0
// How the packets of a trace fit together, as they stream past: which answer each
// request got and how long it took, which records the driver answered, repeats,
// duplicates and silences.
//
//   Analyser analyser(gapSeconds);
//   analyser.Push(std::move(packet));              // in the trace's order
//   while (auto p = analyser.Pop()) Write(*p);     // those whose story is told
//   analyser.Finish();                             // the trace ended: the rest, then Pop
//
// A packet leaves once nothing it waits for can still come: a request once it was
// answered or given up, a record once the driver answered it. The packets waiting are a
// window of at most kWindow; a request still unanswered when it leaves the window is
// taken as unanswered ("none"), so memory stays bounded on any trace.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "packets.h"

namespace pbxtrace {

class Analyser {
 public:
  static constexpr size_t kWindow = 2048;

  explicit Analyser(int64_t gapSeconds) : gapSeconds_(gapSeconds) {}
  Analyser(const Analyser&) = delete;
  Analyser& operator=(const Analyser&) = delete;

  void Push(Packet packet);
  void Finish();
  std::optional<Packet> Pop();

 private:
  void Take(Packet& p);  // the packet's part in the story, once the one after it is known
  void TakeReceived(Packet& p, uint8_t type);
  bool Settled(const Packet& p) const;
  void Forget(Packet& p);  // it leaves the window: nothing may point at it

  int64_t gapSeconds_;
  std::deque<Packet> window_;  // references stay valid: only the ends change
  size_t taken_ = 0;           // window_ packets already taken into the story
  bool finished_ = false;
  Packet* request_ = nullptr;  // the driver's request awaiting the exchange's answer
  Packet* record_ = nullptr;   // the exchange's message awaiting the driver's answer
  Packet* collect_ = nullptr;  // the collect the driver sends at once for "records waiting"
  std::optional<std::vector<uint8_t>> previousData_;  // of the message read the pass before
  bool linkStarted_ = false;
  std::optional<int64_t> lastWhen_;
  bool lastWasRecordsWaiting_ = false;  // the packet taken last: a whole "records waiting"
  bool answersCut_ = false;             // the packet being taken answers the cut read after it
};

}  // namespace pbxtrace
