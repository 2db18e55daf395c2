// SPDX-License-Identifier: Apache-2.0
// The simulated exchange on the master side of a pseudo-terminal, in real time,
// with the line's speed imposed in both directions: at `baud` with 8N1 framing a
// byte takes 10 bit times, and
//  - a byte the driver writes reaches the exchange one byte time after the line
//    was free for it (the driver's write itself returns at once, as it does into
//    a UART's buffer);
//  - a byte the exchange sends becomes readable by the driver one byte time after
//    the transmitter started it, back to back while the exchange has output.
// The exchange is touched only by the pacing thread; its full figures are read
// after Stop, a few counters (Counters) at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "sim/lib/exchange.h"

namespace pbx::bench {

// Milliseconds of local wall time since 1970-01-01 00:00: the exchange's clock.
std::int64_t LocalWallMs();

// Counters of the exchange, safe to read while the line runs.
struct ExchangeCounters {
  std::int64_t acksReceived = 0;
  std::int64_t pollsReceived = 0;  // collect requests 0x21
  std::int64_t recordsSent = 0;
  std::int64_t resends = 0;  // a record sent once more
  std::int64_t recordsAcked = 0;
  std::int64_t noRecordAnswers = 0;
  bool loggedIn = false;
};

class PacedExchange {
 public:
  PacedExchange(int masterFd, int baud, pbxsim::Config config);
  ~PacedExchange();
  PacedExchange(const PacedExchange&) = delete;
  PacedExchange& operator=(const PacedExchange&) = delete;

  // Records held before the line starts: the backlog.
  void Hold(const pbxsim::Record& record) { exchange_.Hold(record); }
  void Start();
  void Stop();

  const pbxsim::Exchange& exchange() const { return exchange_; }
  ExchangeCounters counters() const;
  // The most the transmitter ran behind its schedule (the pacing thread woke late).
  double worstLatenessUs() const { return worstLatenessNs_ / 1000.0; }
  std::int64_t byteTimeNs() const { return byteNs_; }
  // Writes the pseudo-terminal refused because its buffer was full.
  std::int64_t blockedWrites() const { return blockedWrites_; }

 private:
  struct Timed {
    std::int64_t atNs;
    std::uint8_t byte;
  };
  void Loop();
  void TakeIncoming(std::int64_t now);
  void Transmit(std::int64_t now);
  void Publish();

  int fd_;
  std::int64_t byteNs_;
  pbxsim::Exchange exchange_;
  std::deque<Timed> incoming_;  // read from the driver, reaching the exchange at atNs
  std::deque<Timed> outgoing_;  // started by the transmitter, readable at atNs
  std::int64_t rxFreeNs_ = 0;   // when the driver-to-exchange direction is free
  std::int64_t txFreeNs_ = 0;   // when the transmitter is free
  bool txBusy_ = false;         // the last byte followed the one before back to back
  std::int64_t worstLatenessNs_ = 0;
  std::int64_t blockedWrites_ = 0;
  std::atomic<std::int64_t> acks_{0}, polls_{0}, sent_{0}, resends_{0}, acked_{0}, noRecords_{0};
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pbx::bench
