// SPDX-License-Identifier: Apache-2.0
// A small seeded pseudo-random source shared by the traffic generator and the fault
// injector. std::mt19937 gives the same numbers with every standard library, but the
// library's distributions do not, so the helpers below derive their values from the raw
// 32-bit output themselves: the same seed gives the same traffic and the same faults
// with every compiler.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

namespace pbxsim {

class Rng {
 public:
  explicit Rng(uint32_t seed) : engine_(seed) {}

  uint32_t Next() { return static_cast<uint32_t>(engine_()); }

  // Uniform in [0, n); 0 when n is 0.
  uint32_t Below(uint32_t n) {
    return static_cast<uint32_t>((static_cast<uint64_t>(Next()) * n) >> 32);
  }

  // Uniform in [lo, hi], both included; lo when hi < lo.
  int Between(int lo, int hi) {
    if (hi <= lo) return lo;
    return lo + static_cast<int>(Below(static_cast<uint32_t>(hi - lo) + 1));
  }

  // Uniform in [0, 1).
  double Unit() { return Next() / 4294967296.0; }

  // True with probability p; draws nothing when p is 0 or less, so a profile with a
  // rate switched off does not shift the sequence of the others.
  bool Chance(double p) {
    if (p <= 0.0) return false;
    return Unit() < p;
  }

  // Exponentially distributed with the given mean.
  double Exponential(double mean) { return -mean * std::log(1.0 - Unit()); }

 private:
  std::mt19937 engine_;
};

}  // namespace pbxsim
