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

class SimRun {
 public:
  explicit SimRun(pbxsim::Config config = DefaultExchangeConfig());

  FakePlatform platform;
  FakeHost host;
  pbxsim::Exchange exchange;

  // Bytes put on the line ahead of the exchange's own (a corrupt frame, noise).
  std::deque<std::uint8_t> injected;
  // Records the exchange comes to hold once the clock reaches their time.
  std::deque<pbxsim::Record> traffic;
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
  std::int32_t Read(std::uint8_t* byte);
  void Trim();

  std::int64_t startMs_;
};

}  // namespace pbx::test
