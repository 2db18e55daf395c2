// SPDX-License-Identifier: Apache-2.0
// The host's serial line. Two back ends behind one interface: libserialport for
// real devices (USB adapters, on-board ports), and plain termios for pseudo-
// terminals, which libserialport cannot open because they have no entry in the
// kernel's tty class (the demo and the simulator use them).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pbx::host {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };
enum class FlowControl { kNone, kXonXoff, kRtsCts, kDtrDsr };
// The modem line that SetLineControl drives.
enum class ControlLine { kDtr, kRts };

struct SerialSettings {
  std::string device;
  int baud = 9600;
  int dataBits = 8;
  Parity parity = Parity::kNone;
  int stopBits = 1;
  FlowControl flow = FlowControl::kNone;
  ControlLine controlLine = ControlLine::kDtr;
  int readTimeoutMs = 250;
  int writeTimeoutMs = 2000;
  // Where the device's lock file LCK..<name> goes.
  std::string lockDir = "/run/lock";
};

// Results of ReadByte besides a byte.
inline constexpr int kReadTimedOut = 1;
// Write failures are errno values (positive); these stand for the cases errno
// does not name.
inline constexpr int kErrorNotOpen = 9;     // EBADF
inline constexpr int kErrorTimedOut = 110;  // ETIMEDOUT

// A port owns its device while open: never copied (a copy would close it twice),
// held through its unique_ptr.
class SerialPort {
 public:
  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  virtual ~SerialPort() = default;
  // Empty on success, otherwise why the port could not be opened and set up.
  virtual std::string Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Sets the control line on (1) or off (0); false when the device has no such line.
  virtual bool SetControlLine(bool on) = 0;
  // 0 and the byte; kReadTimedOut when none came within the read timeout; another
  // positive code when the read failed.
  virtual int ReadByte(std::uint8_t& byte) = 0;
  // 0 when every byte went out, otherwise a positive error code.
  virtual int Write(std::span<const std::uint8_t> bytes) = 0;
  // The device went away under the open port (a hang-up, an adapter pulled out):
  // reads and writes cannot succeed until it is opened again.
  virtual bool Lost() const = 0;
  // The last Open failed because the device is not the one first opened (a
  // pseudo-terminal that closed and whose number another program got).
  virtual bool Replaced() const = 0;
};

// Why a device path cannot be opened before trying ("" when it is there): a
// missing node, or a node that is no device.
std::string AbsentDevice(const std::string& device);

// libserialport for a real device, termios for a pseudo-terminal (/dev/pts/*).
std::unique_ptr<SerialPort> MakeSerialPort(const SerialSettings& settings);
std::unique_ptr<SerialPort> MakeLibSerialPort(const SerialSettings& settings);
std::unique_ptr<SerialPort> MakeTermiosPort(const SerialSettings& settings);
bool IsPseudoTerminal(const std::string& device);

}  // namespace pbx::host
