// Keeps the link up: opens the port, calls the driver's Run on a thread of its
// own, and when Run returns (a bad packet, an abort, a record that could not be
// stored) closes the port and calls Run again after a short pause, until a stop
// is requested. A stop makes StopRequested nonzero, so the driver sends the
// link-end packet before Run returns, and the port is closed after it.
#pragma once

#include <string>
#include <thread>

#include "driver_library.h"
#include "host.h"

namespace pbx::host {

inline constexpr int kRestartPauseMs = 2000;

class LinkRunner {
 public:
  LinkRunner(Host& host, SerialPort& port, Console& console, RunFunction run,
             int restartPauseMs = kRestartPauseMs);
  ~LinkRunner();
  LinkRunner(const LinkRunner&) = delete;
  LinkRunner& operator=(const LinkRunner&) = delete;

  void Start();
  void Stop();  // asks for the end; Join waits for it
  void Join();

 private:
  void Loop();

  Host& host_;
  SerialPort& port_;
  Console& console_;
  RunFunction run_;
  int restartPauseMs_;
  std::thread thread_;
};

}  // namespace pbx::host
