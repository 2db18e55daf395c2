// SPDX-License-Identifier: Apache-2.0
// Both serial back ends through one table of cases on a pseudo-terminal: termios,
// which pbxhost uses for pseudo-terminals, and libserialport, which every real
// device takes (here on a stand-in, serial_stand_in.h). Real time, short
// timeouts: a smoke test.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/serial_port.h"
#include "serial_stand_in.h"

namespace pbx::host {
namespace {

// A pseudo-terminal: the exchange's end (the master) held by the test.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) device_ = ptsname(master_);
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& device() const { return device_; }
  void Send(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What came from the port within a second, up to `count` bytes.
  std::vector<std::uint8_t> Receive(std::size_t count) const {
    std::vector<std::uint8_t> got;
    while (got.size() < count) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      std::uint8_t byte = 0;
      if (::read(master_, &byte, 1) != 1) break;
      got.push_back(byte);
    }
    return got;
  }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string device_;
};

struct Backend {
  const char* name;
  std::unique_ptr<SerialPort> (*make)(const SerialSettings&);
  bool standIn;     // libserialport: the pseudo-terminal dressed as a port
  bool modemLines;  // the control line can be driven (a pseudo-terminal has none)
};

const Backend kBackends[] = {
    {"termios", MakeTermiosPort, false, false},
    {"libserialport", MakeLibSerialPort, true, true},
};

class SerialPortTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty_.device().empty());
    if (GetParam().standIn) standIn_.emplace(pty_.device());
    settings_.device = pty_.device();
    settings_.readTimeoutMs = 50;
    settings_.writeTimeoutMs = 500;
    settings_.lockDir = ::testing::TempDir();
  }
  std::unique_ptr<SerialPort> Port() const { return GetParam().make(settings_); }
  std::vector<std::uint8_t> ReadAll(SerialPort& port) const {
    std::vector<std::uint8_t> got;
    std::uint8_t byte = 0;
    while (port.ReadByte(byte) == 0)
      got.push_back(byte);
    return got;
  }

  Pty pty_;
  std::optional<test::SerialStandIn> standIn_;
  SerialSettings settings_;
};

TEST_P(SerialPortTest, BytesBothWays_InOrder_ThenTheReadTimesOut) {
  const auto port = Port();
  ASSERT_EQ(port->Open(), "");
  EXPECT_TRUE(port->IsOpen());
  const std::vector<std::uint8_t> frame = {0x02, 0x30, 0x31, 0x00, 0xFF, 0x03};
  pty_.Send(frame);
  std::vector<std::uint8_t> got;
  std::uint8_t byte = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    ASSERT_EQ(port->ReadByte(byte), 0) << i;
    got.push_back(byte);
  }
  EXPECT_EQ(got, frame);
  EXPECT_EQ(port->ReadByte(byte), kReadTimedOut);
  EXPECT_EQ(port->Write(frame), 0);
  EXPECT_EQ(pty_.Receive(frame.size()), frame);
  EXPECT_FALSE(port->Lost());
}

TEST_P(SerialPortTest, WhatCameBeforeTheOpen_IsDropped_AndAReopenReadsWhatComesNext) {
  pty_.Send({'o', 'l', 'd'});
  const auto port = Port();
  ASSERT_EQ(port->Open(), "");
  EXPECT_EQ(ReadAll(*port), std::vector<std::uint8_t>{});
  port->Close();
  EXPECT_FALSE(port->IsOpen());
  ASSERT_EQ(port->Open(), "");
  pty_.Send({'n', 'e', 'w'});
  EXPECT_EQ(ReadAll(*port), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

TEST_P(SerialPortTest, TheOtherEndGone_ReadFailsAndThePortIsLost) {
  const auto port = Port();
  ASSERT_EQ(port->Open(), "");
  pty_.CloseMaster();
  std::uint8_t byte = 0;
  const int rc = port->ReadByte(byte);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, kReadTimedOut);
  EXPECT_TRUE(port->Lost());
}

TEST_P(SerialPortTest, NotOpen_ReadsWritesAndTheControlLineFail) {
  const auto port = Port();
  std::uint8_t byte = 0;
  EXPECT_EQ(port->ReadByte(byte), kErrorNotOpen);
  const std::uint8_t one = 1;
  EXPECT_EQ(port->Write({&one, 1}), kErrorNotOpen);
  EXPECT_FALSE(port->SetControlLine(true));
  settings_.device = "/dev/pts/no-such-terminal";
  const auto missing = Port();
  const std::string error = missing->Open();
  EXPECT_NE(error.find("/dev/pts/no-such-terminal"), std::string::npos) << error;
  EXPECT_FALSE(missing->IsOpen());
}

TEST_P(SerialPortTest, TheControlLine_DtrOrRtsAsSet) {
  for (const ControlLine line : {ControlLine::kDtr, ControlLine::kRts}) {
    settings_.controlLine = line;
    const auto port = Port();
    ASSERT_EQ(port->Open(), "");
    const int bit = line == ControlLine::kDtr ? TIOCM_DTR : TIOCM_RTS;
    EXPECT_EQ(port->SetControlLine(true), GetParam().modemLines);
    if (GetParam().modemLines) {
      EXPECT_EQ(test::SerialStandIn::ModemLines() & (TIOCM_DTR | TIOCM_RTS), bit);
    }
    EXPECT_EQ(port->SetControlLine(false), GetParam().modemLines);
    if (GetParam().modemLines) {
      EXPECT_EQ(test::SerialStandIn::ModemLines() & bit, 0);
    }
  }
}

// The line's settings as the terminal holds them after the open. A pseudo-
// terminal keeps 8 data bits and no parity whatever is asked (the kernel forces
// them), so the cases vary what it keeps: speed, stop bits, flow control.
TEST_P(SerialPortTest, Settings_AreTheTerminalsAfterTheOpen_RawAndAsAsked) {
  struct Case {
    int baud;
    speed_t speed;
    int stopBits;
    FlowControl flow;
    tcflag_t cflag;  // of CSTOPB | CRTSCTS (libserialport's: CSTOPB only, below)
    tcflag_t iflag;  // of IXON | IXOFF
  };
  const Case cases[] = {
      {9600, B9600, 1, FlowControl::kNone, 0, 0},
      {19200, B19200, 2, FlowControl::kRtsCts, CSTOPB | CRTSCTS, 0},
      {115200, B115200, 1, FlowControl::kXonXoff, 0, IXON | IXOFF},
  };
  // A descriptor of the terminal opened before the port's, to read its settings.
  const int terminal = ::open(pty_.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(terminal, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    settings_.baud = c.baud;
    settings_.stopBits = c.stopBits;
    settings_.flow = c.flow;
    const auto port = Port();
    ASSERT_EQ(port->Open(), "");
    termios tio{};
    ASSERT_EQ(tcgetattr(terminal, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    // Seen here: libserialport (0.1.1) answers success to RTS/CTS flow control on
    // the stand-in, sets no CRTSCTS and reads its RTS back as off (sp_set_rts with
    // flow control: not supported); whether a real port fares better, only a
    // device can tell.
    const tcflag_t kept = GetParam().standIn ? CSTOPB : CSTOPB | CRTSCTS;
    EXPECT_EQ(tio.c_cflag & kept, c.cflag & kept);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), c.iflag);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << "not raw";
    EXPECT_EQ(tio.c_oflag & OPOST, 0u) << "output processed";
  }
  ::close(terminal);
}

INSTANTIATE_TEST_SUITE_P(Backends, SerialPortTest, testing::ValuesIn(kBackends),
                         [](const testing::TestParamInfo<Backend>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pbx::host
