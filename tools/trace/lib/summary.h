// SPDX-License-Identifier: Apache-2.0
// The first look at a trace: what went each way, what went wrong, how fast the
// exchange answered, and which records it sent that the driver never acknowledged.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "packets.h"

namespace pbxtrace {

// A record the driver never acknowledged, as the summary lists it.
struct Unacknowledged {
  std::string time;
  std::string name;
  Verdict verdict = Verdict::kWhole;
  std::string answer;
  std::string file;
  size_t line = 0;
};

struct Summary {
  // At most this many records not acknowledged are listed; the rest are counted.
  static constexpr size_t kListed = 100;

  std::string title;  // the file, or "total"
  uint64_t lines = 0;
  uint64_t unreadableLines = 0;
  bool dated = false;
  int64_t first = 0;
  int64_t last = 0;
  std::map<std::string, uint64_t> received;     // whole frames by name
  std::map<std::string, uint64_t> transmitted;  // frames by name
  std::map<std::string, uint64_t> records;      // whole records by kind
  uint64_t duplicates = 0;
  uint64_t nacksReceived = 0, errsReceived = 0, nacksSent = 0, errsSent = 0;
  std::map<std::string, uint64_t> badFrames;  // received, by verdict
  uint64_t strayBytes = 0;                    // bytes before a preamble or in no frame
  uint64_t receivedBytes = 0;                 // every byte of the RX lines
  uint64_t linkStarts = 0, logins = 0, clockSettings = 0;
  uint64_t requests = 0, repeats = 0, unansweredRequests = 0;
  std::map<int64_t, uint64_t> answerSeconds;  // answered requests by seconds taken
  uint64_t answered = 0;
  int64_t maxAnswer = 0;
  int64_t longestSilence = 0;
  int64_t longestSilenceEnd = 0;
  uint64_t unacknowledgedCount = 0;            // records without the driver's ACK
  std::vector<Unacknowledged> unacknowledged;  // the first kListed of them
  std::string dateFrom;  // where the day came from, when not from the file's name

  uint64_t BadFrameCount() const;
  int64_t MedianAnswer() const;
  int64_t MaxAnswer() const;
};

// A summary built one analysed packet at a time, in constant memory.
class SummaryBuilder {
 public:
  explicit SummaryBuilder(std::string title);
  void Add(const Packet& p);
  Summary& summary() { return s_; }

 private:
  void Unacknowledge(const Packet& p);

  Summary s_;
  bool any_ = false;
};

Summary Summarise(std::span<const Packet> packets, std::string title, uint64_t lines);

void WriteSummary(std::ostream& out, const Summary& s);
void WriteSummaryJson(std::ostream& out, std::span<const Summary> summaries);

}  // namespace pbxtrace
