// SPDX-License-Identifier: Apache-2.0
// Pseudo-terminals through termios: raw bytes, no echo, no line editing.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "serial/device.h"
#include "serial/serial_port.h"

namespace pbx::host {

namespace {

struct BaudEntry {
  int baud;
  speed_t speed;
};

constexpr BaudEntry kBauds[] = {
    {300, B300},     {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

class TermiosPort final : public SerialPort {
 public:
  explicit TermiosPort(SerialSettings settings) : settings_(std::move(settings)) {}
  ~TermiosPort() override { Close(); }

  std::string Open() override {
    Close();
    replaced_ = false;
    if (std::string absent = AbsentDevice(settings_.device); !absent.empty()) return absent;
    fd_.Reset(::open(settings_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_.valid()) return Errno("cannot open " + settings_.device);
    if (const std::optional<DeviceIdentity> id = IdentityOf(fd_.get())) {
      if (!first_) first_ = id;
      if (!SameDevice(*first_, *id)) {
        Close();
        replaced_ = true;
        return settings_.device + " is another program's pseudo-terminal now (the one first " +
               "opened has closed); not attaching to it";
      }
    }
    // Exclusive: a second open of the device fails with EBUSY (for all but root,
    // which the lock file stops).
    if (ioctl(fd_.get(), TIOCEXCL) != 0)
      return Fail("cannot open " + settings_.device + " exclusively");
    termios tio{};
    if (tcgetattr(fd_.get(), &tio) != 0) return Fail(settings_.device + " is not a terminal");
    cfmakeraw(&tio);
    const BaudEntry* baud = nullptr;
    for (const BaudEntry& entry : kBauds)
      if (entry.baud == settings_.baud) baud = &entry;
    if (baud == nullptr) {
      Close();
      return "unsupported baud rate " + std::to_string(settings_.baud);
    }
    cfsetispeed(&tio, baud->speed);
    cfsetospeed(&tio, baud->speed);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= kSizes[std::clamp(settings_.dataBits, 5, 8) - 5] | CLOCAL | CREAD;
    if (settings_.parity != Parity::kNone) tio.c_cflag |= PARENB;
    if (settings_.parity == Parity::kOdd || settings_.parity == Parity::kMark)
      tio.c_cflag |= PARODD;
    if (settings_.parity == Parity::kMark || settings_.parity == Parity::kSpace) {
      tio.c_cflag |= CMSPAR;
    }
    if (settings_.stopBits == 2) tio.c_cflag |= CSTOPB;
    if (settings_.flow == FlowControl::kRtsCts) tio.c_cflag |= CRTSCTS;
    if (settings_.flow == FlowControl::kXonXoff) tio.c_iflag |= IXON | IXOFF;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd_.get(), TCSANOW, &tio) != 0) return Fail("cannot set up " + settings_.device);
    tcflush(fd_.get(), TCIOFLUSH);
    return {};
  }

  void Close() override {
    // The exclusive mark belongs to the device, not to this descriptor: it would
    // outlive the close while the other end holds the device open, and refuse our
    // own reopen.
    if (fd_.valid()) ioctl(fd_.get(), TIOCNXCL);
    fd_.Reset();
    next_ = count_ = 0;
    lost_ = false;
  }

  bool IsOpen() const override { return fd_.valid(); }
  bool Lost() const override { return lost_; }
  bool Replaced() const override { return replaced_; }

  // A pseudo-terminal has no modem lines: the ioctl fails and the caller knows.
  bool SetControlLine(bool on) override {
    if (!fd_.valid()) return false;
    int bits = settings_.controlLine == ControlLine::kDtr ? TIOCM_DTR : TIOCM_RTS;
    return ioctl(fd_.get(), on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
  }

  int ReadByte(std::uint8_t& byte) override {
    if (!fd_.valid()) return kErrorNotOpen;
    if (next_ == count_) {
      next_ = count_ = 0;
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, settings_.readTimeoutMs);
      if (ready < 0) return errno == EINTR ? kReadTimedOut : errno;
      if (ready == 0) return kReadTimedOut;
      const ssize_t got = ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return kReadTimedOut;
      if (got <= 0) {
        // Nobody on the other side any more (end of file, EIO after a hang-up):
        // the device is gone until it is opened again.
        const int code = got < 0 ? errno : EIO;
        lost_ = true;
        return code;
      }
      count_ = static_cast<std::size_t>(got);
    }
    byte = buffer_[next_++];
    return 0;
  }

  int Write(std::span<const std::uint8_t> bytes) override {
    if (!fd_.valid()) return kErrorNotOpen;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.writeTimeoutMs);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        if (errno == EIO || errno == ENXIO || errno == ENODEV) lost_ = true;
        return errno;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return kErrorTimedOut;
      pollfd p{fd_.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    }
    return 0;
  }

 private:
  std::string Fail(const std::string& what) {
    const std::string error = Errno(what);
    Close();
    return error;
  }

  SerialSettings settings_;
  common::UniqueFd fd_;
  bool lost_ = false;
  bool replaced_ = false;
  std::optional<DeviceIdentity> first_;  // the device of the first open
  std::array<std::uint8_t, 256> buffer_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::string AbsentDevice(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return Errno(device);
  if (!S_ISCHR(st.st_mode)) return device + " is not a device";
  return {};
}

bool IsPseudoTerminal(const std::string& device) {
  char resolved[PATH_MAX];
  const char* path = ::realpath(device.c_str(), resolved) != nullptr ? resolved : device.c_str();
  return std::strncmp(path, "/dev/pts/", 9) == 0;
}

std::unique_ptr<SerialPort> MakeTermiosPort(const SerialSettings& settings) {
  return std::make_unique<TermiosPort>(settings);
}

std::unique_ptr<SerialPort> MakeSerialPort(const SerialSettings& settings) {
  return IsPseudoTerminal(settings.device) ? MakeTermiosPort(settings)
                                           : MakeLibSerialPort(settings);
}

}  // namespace pbx::host
