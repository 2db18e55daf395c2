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
#include "common/unique_fd.h"

namespace pbx::simapp {

namespace {

class PseudoTerminal final : public ByteLine {
 public:
  PseudoTerminal(common::UniqueFd master, common::UniqueFd slave, std::string path)
      : master_(std::move(master)),
        slave_(std::move(slave)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        path_(std::move(path)) {}

  int Read(std::span<std::uint8_t> buffer, int timeoutMs) override {
    // Without its wake-up counter the line falls back to short waits.
    if (!wake_.valid()) timeoutMs = std::min(timeoutMs, kFallbackWaitMs);
    pollfd p[2] = {{master_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(p, wake_.valid() ? 2 : 1, timeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if (wake_.valid() && (p[1].revents & POLLIN) != 0) {
      eventfd_t count = 0;
      ::eventfd_read(wake_.get(), &count);
    }
    if (p[0].revents == 0) return 0;
    const ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return static_cast<int>(n);
  }

  bool Write(std::span<const std::uint8_t> bytes) override {
    constexpr int kWriteTimeoutMs = 2000;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{master_.get(), POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    return true;
  }

  void Wake() override {
    if (wake_.valid()) ::eventfd_write(wake_.get(), 1);
  }

  std::string peerPath() const override { return path_; }

 private:
  static constexpr int kFallbackWaitMs = 5;
  common::UniqueFd master_;
  common::UniqueFd slave_;
  common::UniqueFd wake_;
  std::string path_;
};

}  // namespace

std::unique_ptr<ByteLine> OpenPseudoTerminal(std::string& error) {
  common::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY));
  if (!master.valid()) {
    error = std::string("posix_openpt: ") + std::strerror(errno);
    return nullptr;
  }
  char name[128];
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), name, sizeof name) != 0) {
    error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
    return nullptr;
  }
  common::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios tio{};
  if (!slave.valid() || tcgetattr(slave.get(), &tio) != 0) {
    error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    return nullptr;
  }
  // Raw: no echo (the exchange would read its own bytes back), no CR/LF mapping.
  cfmakeraw(&tio);
  tcsetattr(slave.get(), TCSANOW, &tio);
  ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  return std::make_unique<PseudoTerminal>(std::move(master), std::move(slave), name);
}

}  // namespace pbx::simapp
