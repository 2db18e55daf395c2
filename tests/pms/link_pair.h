// SPDX-License-Identifier: Apache-2.0
// Two ends of a PMS connection in virtual time: each one's output is the other's
// input, and the clock moves only when a test moves it.
#pragma once

#include <string>
#include <vector>

#include "pms/clock.h"
#include "pms/endpoint.h"
#include "pms/frame.h"
#include "pms/record.h"

namespace pbx::pms {

// The record types of the frames in a stretch of bytes, in order ("ACK", "NAK"
// for the answer bytes).
inline std::vector<std::string> Types(const std::string& bytes, bool checksum = false) {
  FrameDecoder decoder({checksum});
  std::vector<std::string> types;
  for (const char c : bytes) {
    switch (decoder.Feed(static_cast<std::uint8_t>(c))) {
      case FrameEventKind::kFrame:
        types.push_back(decoder.record().substr(0, 2));
        break;
      case FrameEventKind::kAck:
        types.push_back("ACK");
        break;
      case FrameEventKind::kNak:
        types.push_back("NAK");
        break;
      default:
        break;
    }
  }
  return types;
}

struct Wire {
  Instant now{0, DateTime{2024, 3, 10, 12, 0, 0}};
  std::string toB;  // everything A wrote, since the test last looked
  std::string toA;

  void Advance(std::int64_t ms) {
    now.ms += ms;
    now.local = FromSeconds(SecondsOf(now.local) + ms / 1000);
  }
  // Moves bytes both ways until both ends are quiet.
  void Settle(Endpoint& a, Endpoint& b) {
    for (int round = 0; round < 100; ++round) {
      const std::string ab = a.TakeOutput();
      a.Written(now);
      const std::string ba = b.TakeOutput();
      b.Written(now);
      if (ab.empty() && ba.empty()) return;
      toB += ab;
      toA += ba;
      if (!ab.empty()) b.Receive(ab, now);
      if (!ba.empty()) a.Receive(ba, now);
    }
  }
  void Tick(Endpoint& a, Endpoint& b, std::int64_t ms) {
    Advance(ms);
    a.Tick(now);
    b.Tick(now);
    Settle(a, b);
  }
};

}  // namespace pbx::pms
