// SPDX-License-Identifier: Apache-2.0
// A trace played back from the exchange's side: the received lines in order, byte for
// byte (the broken ones too), each put on the line once the driver has sent the frames
// that came before it in the trace, or, paced, at its time in the trace.
//
//   Replayer replay(BuildReplay(lines), options);
//   replay.OnWrite(bytes, nowMs);         // what the driver wrote
//   auto byte = replay.ReadByte(nowMs);   // the next byte for the driver, or nullopt
//
// Frames of the driver are matched by type and data, but for the clock setting (it
// carries the time of the run) and the host login (masked in the trace), which match by
// type. A frame the trace does not expect is counted and passed over. A read that ended
// in silence in the trace (a frame cut short, noise) is followed by silence again: the
// next line waits until the driver has found the line empty and idleMs have passed.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "sim/lib/frame.h"
#include "trace_file.h"

namespace pbxtrace {

struct ExpectedFrame {
  uint8_t type = 0;
  std::vector<uint8_t> data;
  bool typeOnly = false;
};

struct ReplayStep {
  std::vector<uint8_t> bytes;           // what the exchange sent: one received line
  std::vector<ExpectedFrame> expected;  // the driver's frames before it in the trace
  bool endsInSilence = false;           // the driver's read of it ended by a time-out
  int64_t when = 0;                     // the line's time, seconds
  size_t line = 0;
};

std::vector<ReplayStep> BuildReplay(std::span<const TraceLine> lines);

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
};

class Replayer {
 public:
  Replayer(std::vector<ReplayStep> steps, ReplayOptions options);

  void OnWrite(std::span<const uint8_t> bytes, int64_t nowMs);
  std::optional<uint8_t> ReadByte(int64_t nowMs);
  // Every step sent and read.
  bool done() const { return next_ == steps_.size() && out_.empty(); }
  size_t stepCount() const { return steps_.size(); }
  size_t nextStep() const { return next_; }
  const ReplayStats& stats() const { return stats_; }

 private:
  void Release(int64_t nowMs);
  bool Due(int64_t nowMs) const;

  std::vector<ReplayStep> steps_;
  ReplayOptions options_;
  pbxsim::FrameParser parser_;
  ReplayStats stats_;
  size_t next_ = 0;
  size_t matched_ = 0;  // frames of the next step seen so far
  std::deque<uint8_t> out_;
  std::optional<int64_t> startMs_;
  int64_t waitingSinceMs_ = 0;
  bool silenceDue_ = false;  // the step before ended in silence
  bool silenceSeen_ = false;
  int64_t emptySinceMs_ = 0;
};

}  // namespace pbxtrace
