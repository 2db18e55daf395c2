// SPDX-License-Identifier: Apache-2.0
// What the exchange said in a trace, made ready to be said again to another driver:
//
//   the flow     every received line in order, each with the driver's frames that came
//                before it (its answers, polls, link starts, logins), which are what
//                made the exchange say it;
//   the answers  what the exchange answered each host command (wake-up, class, close,
//                clear meter, the class follow-up) and each clock setting of the
//                half-hour timer: the host and the timer choose their moment, so these
//                are answered whenever they come and take no part in the flow;
//   the fallback what it answered link starts, logins and clock settings, for one the
//                driver makes where the trace has none.
//
// A read that the driver answered before tracing it (ACK or NACK to a read cut short)
// is taken in the order it happened: the read, then the answer.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "trace_file.h"

namespace pbxtrace {

struct ExpectedFrame {
  uint8_t type = 0;
  std::vector<uint8_t> data;
  bool typeOnly = false;  // the clock setting and the login (masked in the trace)
  size_t line = 0;
};

// One received line, as the exchange sent it.
struct ReplayLine {
  std::vector<uint8_t> bytes;
  bool endsInSilence = false;  // the driver's read of it ended by a time-out
  int64_t when = 0;            // the line's time, seconds
  size_t line = 0;
};

struct ReplayStep {
  ReplayLine said;
  std::vector<ExpectedFrame> expected;  // the driver's frames before it in the trace
};

// A request of the driver as the answers are looked up: the type and, for a command, its
// data (a wake-up for 101 at 06:30 is not one for 102).
struct RequestKey {
  uint8_t type = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const RequestKey&, const RequestKey&) = default;
  // By type, then length, then bytes: any strict order serves the map. Not the
  // defaulted <=>, on which GCC 12 for arm64 warns falsely (-Wstringop-overread).
  friend bool operator<(const RequestKey& a, const RequestKey& b) {
    if (a.type != b.type) return a.type < b.type;
    if (a.data.size() != b.data.size()) return a.data.size() < b.data.size();
    return !a.data.empty() && std::memcmp(a.data.data(), b.data.data(), a.data.size()) < 0;
  }
};

// The answers to every time the driver sent one request, in order; none where the
// exchange did not answer it (the driver then sent it again). A replay passes the nones
// over: such an answer was lost to what came after it, at that moment only.
using Answers = std::vector<std::optional<ReplayLine>>;

struct ReplayScript {
  std::vector<ReplayStep> steps;
  std::map<RequestKey, Answers> answers;   // commands and the half-hour clock settings
  std::map<RequestKey, Answers> fallback;  // link start, login, clock setting
};

ReplayScript BuildReplay(std::span<const TraceLine> lines);

// Commands of the host (and the class follow-up): answered whenever they come.
bool IsHostCommand(uint8_t type);
// Link start, login, clock setting: the driver's own requests of a run's start.
bool IsSessionRequest(uint8_t type);
// The key a driver's frame is looked up by.
RequestKey KeyOf(uint8_t type, std::span<const uint8_t> data);

}  // namespace pbxtrace
