// SPDX-License-Identifier: Apache-2.0
// The exchange simulator on a real line, in real time: a thread that moves bytes
// between the line and a pbxsim::Exchange, holds the traffic records as their time
// comes, and lets other threads look at or act on the exchange under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "byte_line.h"
#include "sim/lib/exchange.h"
#include "sim/lib/traffic.h"

namespace pbx::simapp {

// Milliseconds of local wall time since 1970-01-01 00:00, the exchange's clock.
std::int64_t LocalWallMs();

struct SimOptions {
  pbxsim::Config exchange;
  // Live traffic, its rates already scaled; none when every rate is 0.
  pbxsim::TrafficProfile traffic;
  bool liveTraffic = true;
  // Hours of traffic the exchange has stored when it starts (generated with the
  // profile's own rates, as a night without a front office would leave them).
  double backlogHours = 0.0;
  // Instead of hours: this many records, the most recent of the profile's traffic.
  std::int64_t backlogRecords = -1;
  // The backlog's rates (the profile's own, whatever --rate does to live traffic);
  // unset: those of traffic.
  std::optional<pbxsim::TrafficProfile> backlogTraffic;
  std::uint32_t seed = 1;
  // Bytes move at this line rate (8N1: ten bit times a byte) in both directions;
  // 0: as fast as the line takes them. A pseudo-terminal has no line time of its
  // own, so without pacing a host would see a 9600 baud exchange answer at once.
  int paceBaud = 0;
};

class SimRunner {
 public:
  SimRunner(std::unique_ptr<ByteLine> line, SimOptions options);
  ~SimRunner();
  SimRunner(const SimRunner&) = delete;
  SimRunner& operator=(const SimRunner&) = delete;

  void Start();
  void Stop();
  void Join();

  // Runs f on the exchange under the runner's lock, then wakes the line's thread:
  // f may have given the exchange something to send.
  template <typename F>
  auto With(F&& f) {
    const WakeAfter wake{*line_};
    const std::lock_guard lock(mutex_);
    return f(exchange_);
  }
  // A record for the exchange to hold at once (and announce).
  void Hold(pbxsim::Record record);
  std::size_t scheduled() const;
  const ByteLine& line() const { return *line_; }
  bool lineFailed() const { return lineFailed_.load(); }

 private:
  struct WakeAfter {
    ByteLine& line;
    ~WakeAfter() { line.Wake(); }
  };

  void Loop();
  void PacedLoop();
  int IdleWaitMs(std::int64_t wallMs) const;
  void HoldDue(std::int64_t now);
  void ExtendTraffic(std::int64_t now);

  std::unique_ptr<ByteLine> line_;
  SimOptions options_;
  mutable std::mutex mutex_;
  pbxsim::Exchange exchange_;
  std::multimap<std::int64_t, pbxsim::Record> schedule_;
  std::int64_t generatedUntilMs_ = 0;
  std::uint32_t window_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lineFailed_{false};
  std::thread thread_;
};

}  // namespace pbx::simapp
