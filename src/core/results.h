// The driver's small vocabulary of results.
#pragma once

namespace pbx {

// Results of the operations that talk to the line (sending a packet, the link
// start, ACK/NACK/ERR and the record decoders). Callers act only on kAborted.
inline constexpr int kSent = 0;
inline constexpr int kWriteFailed = 3;  // the host reported a write error; already logged
inline constexpr int kAborted = -1;     // the host answered -99 or asked to stop

// Results of the steps of the main loop.
inline constexpr int kGoOn = 0;
inline constexpr int kEndRun = -1;

// What one packet reception reports.
enum class ReceiveStatus : int {
  kMessage = 0,    // a valid packet was read; a message is returned
  kNothing = 1,    // ReadByte gave up (time-out or read error); no message
  kBadPacket = 3,  // a malformed packet, or no memory for it; no message
  kAbort = -1,     // ReadByte answered -99, or the host asked to stop
};

}  // namespace pbx
