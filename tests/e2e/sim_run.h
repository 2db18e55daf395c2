// SPDX-License-Identifier: Apache-2.0
// A run of the driver against the simulated exchange, in virtual time: the fake
// host's ReadByte and WriteBytes are wired to the exchange, and the exchange uses
// the fake platform's clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/lib/exchange.h"
#include "support/fake_host.h"
#include "support/fake_platform.h"

namespace pbx::test {

inline constexpr const char* kPassword = "HOTEL42";

pbxsim::Config DefaultExchangeConfig();

// A call of `minutes` (and 7 seconds) that ended at `atMs`, which is also when the
// exchange comes to hold it.
pbxsim::Record CallAt(const std::string& extension, const std::string& called, int minutes,
                      std::int64_t atMs);

// The serial line between a host and the exchange, on the calling thread's
// virtual clock.
struct SimLine {
  explicit SimLine(pbxsim::Exchange& exchange) : exchange(exchange) {}

  // One WriteBytes of the driver.
  void Write(std::span<const std::uint8_t> bytes);
  // One ReadByte: the traffic due by now is held first, injected bytes go ahead
  // of the exchange's own, and a line with nothing on it takes `readTimeoutMs`.
  std::int32_t Read(std::int64_t readTimeoutMs, std::uint8_t* byte);

  pbxsim::Exchange& exchange;
  std::deque<pbxsim::Record> traffic;  // records the exchange comes to hold at their time
  std::deque<std::uint8_t> injected;   // bytes ahead of the exchange's own
  std::deque<std::uint8_t> bytes;      // the exchange's bytes, sent and not yet read
  // False: the exchange's bytes leave it as the driver reads them, so a record
  // has left the exchange once the driver has it whole. True: the exchange puts
  // what it sends on the line at once, as over a real UART or a pseudo-terminal,
  // so a record has left it while the driver still has to read it: the line on
  // which a request can cross a record.
  bool eager = false;

 private:
  void TakeFromExchange();
};

class SimRun {
 public:
  explicit SimRun(pbxsim::Config config = DefaultExchangeConfig());

  FakePlatform platform;
  FakeHost host;
  pbxsim::Exchange exchange;

  SimLine line{exchange};
  // Bytes put on the line ahead of the exchange's own (a corrupt frame, noise).
  std::deque<std::uint8_t>& injected = line.injected;
  // Records the exchange comes to hold once the clock reaches their time.
  std::deque<pbxsim::Record>& traffic = line.traffic;
  // Journals grow with every call: a long run keeps only the latest entries.
  std::size_t journalLimit = 0;

  // Runs Run until `done` holds (asked at every StopRequested) or `maxMs` of
  // virtual time have passed; returns Run's result.
  std::int32_t RunUntil(const std::function<bool()>& done, std::int64_t maxMs);

  // The exchange has acknowledged the start chain: logged in, clock set.
  bool LinkReady() const { return exchange.loggedIn() && exchange.clockSet().has_value(); }
  std::int64_t Elapsed() const { return platform.nowMs - startMs_; }
  int Count(const std::string& callback) const;

 private:
  void Trim();

  std::int64_t startMs_;
};

}  // namespace pbx::test
