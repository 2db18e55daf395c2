// SPDX-License-Identifier: Apache-2.0
// A pseudo-terminal pair standing in for the serial cable: the simulator holds the
// master, the driver's host the slave. Both ends in raw mode (no echo, no line
// editing, no translation of CR or LF), so every byte passes unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pbx::bench {

struct PtyPair {
  int master = -1;
  int slave = -1;

  PtyPair() = default;
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // False (with errno set) when the pair cannot be made.
  bool Open();
};

// The host's end of the line, read the way a serial host reads it: ReadByte
// serves one byte from what the last read(2) brought, and only when that is used
// up waits (poll) up to timeoutMs for more. PBX_IO_OK with the byte, 1 when none
// came, 2 when the read failed.
struct LineReader {
  LineReader(int fd, int timeoutMs) : fd(fd), timeoutMs(timeoutMs) {}
  std::int32_t ReadByte(std::uint8_t* byte);

  int fd;
  int timeoutMs;
  std::uint8_t buffer[256]{};
  std::size_t next = 0;
  std::size_t count = 0;
};
// Writes every byte: PBX_IO_OK, or the errno of the failure.
std::int32_t WriteAllBytes(int fd, std::span<const std::uint8_t> bytes);

}  // namespace pbx::bench
