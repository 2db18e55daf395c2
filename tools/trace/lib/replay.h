// SPDX-License-Identifier: Apache-2.0
// A trace played back from the exchange's side (replay_script.h): the received lines in
// order, byte for byte (the broken ones too), each put on the line once the driver has
// sent the frames that came before it in the trace, or, paced, at its time in the trace;
// the host's commands answered whenever they come, as the trace's exchange answered them.
//
//   Replayer replay(BuildReplay(lines), options);
//   replay.OnWrite(bytes, nowMs);         // what the driver wrote
//   auto byte = replay.ReadByte(nowMs);   // the next byte for the driver, or nullopt
//
// Nothing goes out and no timer runs before the driver's first byte: a host may attach
// late. A read that ended in silence in the trace (a frame cut short, noise) is followed
// by silence again: nothing more goes out until the driver has found the line empty and
// idleMs have passed. Where the driver leaves the trace (a frame the trace does not have
// there, a command it does not have, a line whose frames never came) is a divergence;
// the first is kept for the report.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "replay_script.h"

namespace pbxtrace {

struct ReplayOptions {
  bool pace = false;         // by the trace's times instead of the driver's frames
  int64_t stallMs = 60'000;  // a step whose frames do not all come goes out after this
  int64_t idleMs = 0;        // silence after a read that ended in silence
};

struct ReplayStats {
  uint64_t stepsSent = 0;
  uint64_t framesMatched = 0;
  uint64_t framesUnexpected = 0;  // the driver sent what the trace did not have there
  uint64_t stalls = 0;            // steps sent after stallMs without all their frames
  uint64_t bytesSent = 0;
  uint64_t answered = 0;         // commands and the like answered as the trace did
  uint64_t unknownCommands = 0;  // commands the trace does not have: not answered
  uint64_t divergences = 0;
};

class Replayer {
 public:
  Replayer(ReplayScript script, ReplayOptions options);

  void OnWrite(std::span<const uint8_t> bytes, int64_t nowMs);
  std::optional<uint8_t> ReadByte(int64_t nowMs);
  // Every step sent and read.
  bool done() const { return next_ == script_.steps.size() && out_.empty() && ready_.empty(); }
  size_t stepCount() const { return script_.steps.size(); }
  size_t nextStep() const { return next_; }
  const ReplayStats& stats() const { return stats_; }
  // Where the driver first left the trace; empty while it has not.
  const std::string& divergence() const { return divergence_; }

 private:
  void OnFrame(const pbxsim::Frame& frame, int64_t nowMs);
  bool Answer(const pbxsim::Frame& frame);  // from the answers or the fallback
  void Diverged(const std::string& what);
  bool Due(int64_t nowMs) const;
  void Send(const ReplayLine& line);
  void Check(int64_t nowMs);  // a stall of the step awaited

  ReplayScript script_;
  ReplayOptions options_;
  pbxsim::FrameParser parser_;
  ReplayStats stats_;
  size_t next_ = 0;
  size_t matched_ = 0;  // frames of the next step seen so far
  std::deque<uint8_t> out_;
  std::deque<ReplayLine> ready_;       // answers to go out before the next step
  std::map<RequestKey, size_t> used_;  // answers of each request given so far
  std::map<RequestKey, size_t> usedFallback_;
  std::optional<int64_t> startMs_;
  int64_t waitingSinceMs_ = 0;
  bool silenceDue_ = false;  // the line sent last ended in silence
  bool silenceSeen_ = false;
  int64_t emptySinceMs_ = 0;
  std::string divergence_;
};

}  // namespace pbxtrace
