// SPDX-License-Identifier: Apache-2.0
// The serial line in virtual time: the lean host's ReadByte and WriteBytes go
// straight to the simulated exchange, and a read that finds nothing moves the
// virtual clock on by the host's read timeout, as a real read would wait (on the
// system timer's tick, when the benchmark platform has one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/lib/exchange.h"
#include "support/lean_host.h"

namespace pbx::bench {

struct VirtualLine {
  pbxsim::Exchange* exchange = nullptr;
  // Records the exchange comes to hold once the virtual clock reaches their time.
  const std::vector<pbxsim::Record>* traffic = nullptr;
  std::size_t nextRecord = 0;
  std::int64_t readTimeoutMs = 250;

  // Wires the host's line callbacks to this line.
  void Attach(LeanHost& host);
  std::int32_t Read(std::uint8_t* byte);
  bool TrafficDone() const { return traffic == nullptr || nextRecord >= traffic->size(); }
};

}  // namespace pbx::bench
