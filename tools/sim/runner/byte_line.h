// SPDX-License-Identifier: Apache-2.0
// The simulator's end of the serial line: a pseudo-terminal it opened itself, or a
// real serial device.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pbx::simapp {

class ByteLine {
 public:
  virtual ~ByteLine() = default;
  // Bytes read into the buffer (waiting up to timeoutMs for the first); 0 when none
  // came; negative when the line failed.
  virtual int Read(std::span<std::uint8_t> buffer, int timeoutMs) = 0;
  // Makes a Read that is waiting (or the next one) return at once, from any thread:
  // the exchange has something new to say. A line whose reads wait only briefly
  // may ignore it.
  virtual void Wake() {}
  // False when the bytes could not all be written.
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
  // Where the other side attaches (the pseudo-terminal's slave device).
  virtual std::string peerPath() const = 0;
};

// A new pseudo-terminal in raw mode. The simulator keeps the master and holds the
// slave open as well, so a host that closes and reopens the slave (a port check)
// never hangs the line up. Null and the reason in error when it cannot be made.
std::unique_ptr<ByteLine> OpenPseudoTerminal(std::string& error);

}  // namespace pbx::simapp
