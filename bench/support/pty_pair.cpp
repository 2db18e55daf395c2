// SPDX-License-Identifier: Apache-2.0
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "pbxdriver/pbxdriver.h"

namespace pbx::bench {
namespace {

bool MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

PtyPair::~PtyPair() {
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
}

bool PtyPair::Open() {
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  if (!MakeRaw(master) || !MakeRaw(slave)) return false;
  const int flags = fcntl(master, F_GETFL);
  return flags >= 0 && fcntl(master, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::int32_t LineReader::ReadByte(std::uint8_t* byte) {
  while (next == count) {
    next = count = 0;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 2;
    if (ready == 0) return 1;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return 2;
    count = static_cast<std::size_t>(n);
  }
  *byte = buffer[next++];
  return PBX_IO_OK;
}

std::int32_t WriteAllBytes(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno != 0 ? errno : 5;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return PBX_IO_OK;
}

}  // namespace pbx::bench
