// SPDX-License-Identifier: Apache-2.0
// Line faults on demand. A FaultProfile says how often each fault happens; a
// FaultInjector draws them from its own seeded generator, so the same profile and the
// same traffic give the same faults on every run. Every rate is 0 by default: with the
// default profile nothing is changed and nothing is drawn.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "random.h"

namespace pbxsim {

struct FaultProfile {
  uint32_t seed = 1;
  double bitErrorRate = 0.0;     // per bit: the chance that it is flipped
  double dropRate = 0.0;         // per byte: the chance that it is lost
  double extraRate = 0.0;        // per byte: the chance that a random byte follows it
  double cutFrameRate = 0.0;     // per frame sent: the chance that it stops part-way
  double silenceRate = 0.0;      // per frame received: the chance that the exchange goes silent
  int64_t silenceMs = 3000;      // how long such a silence lasts
  double restartRate = 0.0;      // per frame received: the chance that the exchange restarts
  bool applyToReceived = false;  // bit errors, drops and extras also on the driver's bytes
  double lostAnswerRate = 0.0;   // per ACK, NACK or ERR of the driver: the chance it is lost
};

struct FaultStats {
  uint64_t bitsFlipped = 0;
  uint64_t bytesDropped = 0;
  uint64_t bytesAdded = 0;
  uint64_t framesCut = 0;
  uint64_t answersLost = 0;
};

class FaultInjector {
 public:
  explicit FaultInjector(const FaultProfile& profile);

  // A frame the exchange is about to send, as it reaches the line.
  std::vector<uint8_t> Outgoing(std::span<const uint8_t> frame);
  // Bytes the driver wrote, as they reach the exchange.
  std::vector<uint8_t> Incoming(std::span<const uint8_t> bytes);
  // Drawn once for each frame the exchange receives while its link is up.
  bool DrawSilence() { return rng_.Chance(profile_.silenceRate); }
  bool DrawRestart() { return rng_.Chance(profile_.restartRate); }
  // Drawn once for each answer frame of the driver while the link is up.
  bool DrawLostAnswer() {
    const bool lost = rng_.Chance(profile_.lostAnswerRate);
    stats_.answersLost += lost ? 1 : 0;
    return lost;
  }

  const FaultProfile& profile() const { return profile_; }
  const FaultStats& stats() const { return stats_; }

 private:
  std::vector<uint8_t> Corrupt(std::span<const uint8_t> bytes);

  FaultProfile profile_;
  double byteErrorRate_;
  Rng rng_;
  FaultStats stats_;
};

}  // namespace pbxsim
