// SPDX-License-Identifier: Apache-2.0
// A pseudo-terminal that libserialport takes for a serial port. libserialport
// opens only devices with an entry in the kernel's tty class and reads their
// modem lines, which a pseudo-terminal has neither of; the test program links
// libserialport statically with its lstat, readlink and ioctl wrapped
// (-Wl,--wrap), and while a SerialStandIn lives those calls answer for its
// device as for an on-board port: a class entry, and DTR and RTS kept here.
// Every other path and descriptor goes to the system unchanged.
#pragma once

#include <string>

namespace pbx::host::test {

class SerialStandIn {
 public:
  // device: the pseudo-terminal's /dev/pts/N.
  explicit SerialStandIn(std::string device);
  ~SerialStandIn();
  SerialStandIn(const SerialStandIn&) = delete;
  SerialStandIn& operator=(const SerialStandIn&) = delete;

  // The modem lines as the port last set them (TIOCM_DTR, TIOCM_RTS).
  static int ModemLines();
};

}  // namespace pbx::host::test
