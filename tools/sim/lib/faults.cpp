// SPDX-License-Identifier: Apache-2.0
#include "faults.h"

#include <cmath>

namespace pbxsim {

FaultInjector::FaultInjector(const FaultProfile& profile)
    : profile_(profile),
      // One draw per byte: the chance that at least one of its eight bits is hit.
      byteErrorRate_(profile.bitErrorRate > 0.0 ? 1.0 - std::pow(1.0 - profile.bitErrorRate, 8)
                                                : 0.0),
      rng_(profile.seed) {}

std::vector<uint8_t> FaultInjector::Outgoing(std::span<const uint8_t> frame) {
  if (frame.size() > 1 && rng_.Chance(profile_.cutFrameRate)) {
    frame = frame.first(1 + rng_.Below(static_cast<uint32_t>(frame.size() - 1)));
    ++stats_.framesCut;
  }
  return Corrupt(frame);
}

std::vector<uint8_t> FaultInjector::Incoming(std::span<const uint8_t> bytes) {
  if (!profile_.applyToReceived) return {bytes.begin(), bytes.end()};
  return Corrupt(bytes);
}

std::vector<uint8_t> FaultInjector::Corrupt(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  out.reserve(bytes.size());
  for (uint8_t byte : bytes) {
    if (rng_.Chance(profile_.dropRate)) {
      ++stats_.bytesDropped;
      continue;
    }
    if (rng_.Chance(byteErrorRate_)) {
      byte = static_cast<uint8_t>(byte ^ (1u << rng_.Below(8)));
      ++stats_.bitsFlipped;
    }
    out.push_back(byte);
    if (rng_.Chance(profile_.extraRate)) {
      out.push_back(static_cast<uint8_t>(rng_.Below(256)));
      ++stats_.bytesAdded;
    }
  }
  return out;
}

}  // namespace pbxsim
