// SPDX-License-Identifier: Apache-2.0
// Keeps the link up: opens the port, calls the driver's Run on a thread of its
// own, and when Run returns (a bad packet, an abort, a record that could not be
// stored, a port that went away) closes the port and calls Run again, until a stop
// is requested. A stop makes StopRequested nonzero and every read and write answer
// the abort value, so the driver sends the link-end packet and Run returns at once.
//
// What happens between two runs depends on why the last one ended:
//  - the port cannot be opened (missing, gone, replaced): it is tried again with a
//    back-off (1 s doubling to 30 s); the state change is reported once, and a
//    summary at most once a minute while it lasts;
//  - a record could not be stored: the link pauses, and the database is tried with
//    the same back-off until a write succeeds;
//  - anything else: the next run after the restart pause.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "host/link/driver_library.h"
#include "host/link/host.h"

namespace pbx::host {

inline constexpr int kRestartPauseMs = 2000;

struct RetryTimings {
  int restartPauseMs = kRestartPauseMs;
  int firstRetryMs = 1000;
  int maxRetryMs = 30000;
  int summaryEveryMs = 60000;
};

// 1 s, 2 s, 4 s, ... up to the ceiling, and from the first wait again after Reset.
class Backoff {
 public:
  Backoff(int firstMs, int maxMs) : firstMs_(firstMs), maxMs_(maxMs), nextMs_(firstMs) {}
  int Next() {
    const int wait = nextMs_;
    nextMs_ = nextMs_ >= maxMs_ / 2 ? maxMs_ : nextMs_ * 2;
    return wait;
  }
  void Reset() { nextMs_ = firstMs_; }

 private:
  int firstMs_;
  int maxMs_;
  int nextMs_;
};

class LinkRunner {
 public:
  LinkRunner(Host& host, SerialPort& port, Console& console, RunFunction run,
             RetryTimings timings = {});
  ~LinkRunner();
  LinkRunner(const LinkRunner&) = delete;
  LinkRunner& operator=(const LinkRunner&) = delete;

  void Start();
  void Stop();  // asks for the end; Join waits for it
  void Join();

 private:
  void Loop();
  // Opens the port, waiting with the back-off while it cannot be; false when a
  // stop came first.
  bool OpenPort();
  // Waits with the back-off until the database takes a write; false when a stop
  // came first.
  bool WaitForStore();

  Host& host_;
  SerialPort& port_;
  Console& console_;
  RunFunction run_;
  RetryTimings timings_;
  std::thread thread_;
};

}  // namespace pbx::host
