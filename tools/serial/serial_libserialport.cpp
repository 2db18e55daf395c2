// SPDX-License-Identifier: Apache-2.0
// Real serial devices through libserialport.
#include <libserialport.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>

#include "serial/serial_port.h"

namespace pbx::host {

namespace {

std::string LastError(const char* what) {
  char* message = sp_last_error_message();
  std::string text = std::string(what) + ": " + (message != nullptr ? message : "unknown error");
  sp_free_error_message(message);
  return text;
}

sp_parity ToSp(Parity p) {
  switch (p) {
    case Parity::kOdd:
      return SP_PARITY_ODD;
    case Parity::kEven:
      return SP_PARITY_EVEN;
    case Parity::kMark:
      return SP_PARITY_MARK;
    case Parity::kSpace:
      return SP_PARITY_SPACE;
    case Parity::kNone:
      break;
  }
  return SP_PARITY_NONE;
}

sp_flowcontrol ToSp(FlowControl f) {
  switch (f) {
    case FlowControl::kXonXoff:
      return SP_FLOWCONTROL_XONXOFF;
    case FlowControl::kRtsCts:
      return SP_FLOWCONTROL_RTSCTS;
    case FlowControl::kDtrDsr:
      return SP_FLOWCONTROL_DTRDSR;
    case FlowControl::kNone:
      break;
  }
  return SP_FLOWCONTROL_NONE;
}

// errno behind a failed call, for the driver's log; never 0 and never -99.
int ErrorCode(int result) {
  if (result == SP_ERR_FAIL) {
    const int code = sp_last_error_code();
    if (code > 0) return code;
  }
  return result < 0 ? -result : EIO;
}

class LibSerialPort final : public SerialPort {
 public:
  explicit LibSerialPort(SerialSettings settings) : settings_(std::move(settings)) {}
  ~LibSerialPort() override { Close(); }

  std::string Open() override {
    Close();
    if (std::string absent = AbsentDevice(settings_.device); !absent.empty()) return absent;
    if (sp_get_port_by_name(settings_.device.c_str(), &port_) != SP_OK) {
      port_ = nullptr;
      return LastError(("no serial port " + settings_.device).c_str());
    }
    if (sp_open(port_, SP_MODE_READ_WRITE) != SP_OK) {
      const std::string error = LastError(("cannot open " + settings_.device).c_str());
      sp_free_port(port_);
      port_ = nullptr;
      return error;
    }
    open_ = true;
    int fd = -1;
    if (sp_get_port_handle(port_, &fd) == SP_OK && fd >= 0) {
      // Exclusive, as libserialport may not make it on every system.
      ioctl(fd, TIOCEXCL);
    }
    if (sp_set_baudrate(port_, settings_.baud) != SP_OK) return Fail("baud rate");
    if (sp_set_bits(port_, settings_.dataBits) != SP_OK) return Fail("data bits");
    if (sp_set_parity(port_, ToSp(settings_.parity)) != SP_OK) return Fail("parity");
    if (sp_set_stopbits(port_, settings_.stopBits) != SP_OK) return Fail("stop bits");
    if (sp_set_flowcontrol(port_, ToSp(settings_.flow)) != SP_OK) return Fail("flow control");
    // Whatever arrived before the port was ours belongs to nobody.
    sp_flush(port_, SP_BUF_BOTH);
    return {};
  }

  void Close() override {
    if (port_ == nullptr) return;
    int fd = -1;
    if (open_ && sp_get_port_handle(port_, &fd) == SP_OK && fd >= 0) ioctl(fd, TIOCNXCL);
    if (open_) sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
    open_ = false;
    lost_ = false;
    next_ = count_ = 0;
  }

  bool IsOpen() const override { return open_; }
  bool Lost() const override { return lost_; }
  // A real device that comes back is the same port.
  bool Replaced() const override { return false; }

  bool SetControlLine(bool on) override {
    if (!open_) return false;
    const sp_return rc = settings_.controlLine == ControlLine::kDtr
                             ? sp_set_dtr(port_, on ? SP_DTR_ON : SP_DTR_OFF)
                             : sp_set_rts(port_, on ? SP_RTS_ON : SP_RTS_OFF);
    return rc == SP_OK;
  }

  int ReadByte(std::uint8_t& byte) override {
    if (!open_) return kErrorNotOpen;
    if (next_ == count_) {
      next_ = count_ = 0;
      const int got = sp_blocking_read(port_, buffer_.data(), 1,
                                       static_cast<unsigned>(settings_.readTimeoutMs));
      if (got < 0) return Failed(ErrorCode(got));
      if (got == 0) return HungUp() ? Failed(EIO) : kReadTimedOut;
      count_ = 1;
      // Take whatever else has arrived with it, without waiting.
      const int more = sp_nonblocking_read(port_, buffer_.data() + 1, buffer_.size() - 1);
      if (more > 0) count_ += static_cast<std::size_t>(more);
    }
    byte = buffer_[next_++];
    return 0;
  }

  int Write(std::span<const std::uint8_t> bytes) override {
    if (!open_) return kErrorNotOpen;
    if (bytes.empty()) return 0;
    const int sent = sp_blocking_write(port_, bytes.data(), bytes.size(),
                                       static_cast<unsigned>(settings_.writeTimeoutMs));
    if (sent < 0) return Failed(ErrorCode(sent));
    return static_cast<std::size_t>(sent) == bytes.size() ? 0 : kErrorTimedOut;
  }

 private:
  std::string Fail(const char* what) {
    const std::string error =
        LastError(("cannot set " + std::string(what) + " on " + settings_.device).c_str());
    Close();
    return error;
  }

  // A hung-up terminal (an adapter pulled out, the other end of a line gone)
  // reads as end of file, which libserialport's blocking read takes for no data
  // until its timeout: the descriptor says so.
  bool HungUp() {
    int fd = -1;
    if (sp_get_port_handle(port_, &fd) != SP_OK || fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // An adapter pulled out answers EIO, ENXIO or ENODEV from then on.
  int Failed(int code) {
    if (code == EIO || code == ENXIO || code == ENODEV) lost_ = true;
    return code;
  }

  SerialSettings settings_;
  sp_port* port_ = nullptr;
  bool open_ = false;
  bool lost_ = false;
  std::array<std::uint8_t, 256> buffer_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::unique_ptr<SerialPort> MakeLibSerialPort(const SerialSettings& settings) {
  return std::make_unique<LibSerialPort>(settings);
}

}  // namespace pbx::host
