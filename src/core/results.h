// SPDX-License-Identifier: Apache-2.0
// The driver's small vocabulary of results: two kinds that the compiler keeps
// apart, so a step can never return what a send returned by mistake.
#pragma once

namespace pbx {

// Results of the operations that talk to the line (sending a packet, the link
// start, ACK/NACK/ERR, the record decoders' answers). Callers act only on
// kAborted.
enum class LineResult : int {
  kSent = 0,
  kWriteFailed = 3,  // the host reported a write error; already logged
  kAborted = -1,     // the host answered -99 or asked to stop
};
inline constexpr LineResult kSent = LineResult::kSent;
inline constexpr LineResult kWriteFailed = LineResult::kWriteFailed;
inline constexpr LineResult kAborted = LineResult::kAborted;

// Results of the steps of the main loop.
enum class StepResult : int {
  kGoOn = 0,
  kEndRun = -1,
};
inline constexpr StepResult kGoOn = StepResult::kGoOn;
inline constexpr StepResult kEndRun = StepResult::kEndRun;

// A step goes on unless its send was aborted.
constexpr StepResult GoOnUnlessAborted(LineResult result) {
  return result == kAborted ? kEndRun : kGoOn;
}

// What one packet reception reports.
enum class ReceiveStatus : int {
  kMessage = 0,    // a valid packet was read; a message is returned
  kNothing = 1,    // ReadByte gave up (time-out or read error); no message
  kBadPacket = 3,  // a malformed packet, or no memory for it; no message
  kAbort = -1,     // ReadByte answered -99, or the host asked to stop
};

}  // namespace pbx
