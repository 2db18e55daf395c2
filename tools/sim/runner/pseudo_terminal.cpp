// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "byte_line.h"

namespace pbx::simapp {

namespace {

class PseudoTerminal final : public ByteLine {
 public:
  PseudoTerminal(int master, int slave, std::string path)
      : master_(master),
        slave_(slave),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        path_(std::move(path)) {}
  ~PseudoTerminal() override {
    ::close(master_);
    ::close(slave_);
    if (wake_ >= 0) ::close(wake_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int Read(std::span<std::uint8_t> buffer, int timeoutMs) override {
    // Without its wake-up counter the line falls back to short waits.
    if (wake_ < 0) timeoutMs = std::min(timeoutMs, kFallbackWaitMs);
    pollfd p[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(p, wake_ >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if (wake_ >= 0 && (p[1].revents & POLLIN) != 0) {
      eventfd_t count = 0;
      ::eventfd_read(wake_, &count);
    }
    if (p[0].revents == 0) return 0;
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return static_cast<int>(n);
  }

  bool Write(std::span<const std::uint8_t> bytes) override {
    constexpr int kWriteTimeoutMs = 2000;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    return true;
  }

  void Wake() override {
    if (wake_ >= 0) ::eventfd_write(wake_, 1);
  }

  std::string peerPath() const override { return path_; }

 private:
  static constexpr int kFallbackWaitMs = 5;
  int master_;
  int slave_;
  int wake_;
  std::string path_;
};

}  // namespace

std::unique_ptr<ByteLine> OpenPseudoTerminal(std::string& error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    error = std::string("posix_openpt: ") + std::strerror(errno);
    return nullptr;
  }
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
    ::close(master);
    return nullptr;
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (slave < 0 || tcgetattr(slave, &tio) != 0) {
    error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    if (slave >= 0) ::close(slave);
    ::close(master);
    return nullptr;
  }
  // Raw: no echo (the exchange would read its own bytes back), no CR/LF mapping.
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  return std::make_unique<PseudoTerminal>(master, slave, name);
}

}  // namespace pbx::simapp
