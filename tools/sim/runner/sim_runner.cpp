// SPDX-License-Identifier: Apache-2.0
#include "sim_runner.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>

namespace pbx::simapp {

namespace {

// Live traffic is generated an hour at a time, a window ahead of the clock.
constexpr std::int64_t kWindowMs = pbxsim::kMsPerHour;
// A failed line is tried again this often.
constexpr int kPollMs = 5;
// The longest an idle line waits for bytes before the clock is looked at again
// (the local wall clock may be set while it waits).
constexpr int kMaxIdleMs = 1000;

bool HasTraffic(const pbxsim::TrafficProfile& p) {
  return p.callsPerHour > 0 || p.roomStatusPerHour > 0 || p.alarmsPerHour > 0 ||
         p.classReportsPerHour > 0;
}

}  // namespace

std::int64_t LocalWallMs() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms + static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
}

SimRunner::SimRunner(std::unique_ptr<ByteLine> line, SimOptions options)
    : line_(std::move(line)),
      options_(std::move(options)),
      exchange_(options_.exchange, [] { return LocalWallMs(); }) {
  const std::int64_t now = LocalWallMs();
  generatedUntilMs_ = now;
  const pbxsim::TrafficProfile& backlog = options_.backlogTraffic.value_or(options_.traffic);
  if (options_.backlogRecords >= 0) {
    // Hours further back until there are enough, then the most recent of them;
    // only what is over by now (a call still going on is reported when it ends).
    std::vector<pbxsim::Record> records;
    for (std::int64_t hours = 1;
         static_cast<std::int64_t>(records.size()) < options_.backlogRecords && hours <= 24 * 366;
         hours *= 2) {
      records = pbxsim::GenerateTraffic(options_.seed ^ 0x5EED0000u,
                                        now - hours * pbxsim::kMsPerHour, now, backlog);
      std::erase_if(records, [now](const pbxsim::Record& r) { return r.timeMs > now; });
    }
    const std::size_t keep =
        std::min(records.size(), static_cast<std::size_t>(options_.backlogRecords));
    for (std::size_t i = records.size() - keep; i < records.size(); ++i)
      schedule_.emplace(records[i].timeMs, std::move(records[i]));
  } else if (options_.backlogHours > 0) {
    const auto span = static_cast<std::int64_t>(options_.backlogHours * pbxsim::kMsPerHour);
    for (pbxsim::Record& r :
         pbxsim::GenerateTraffic(options_.seed ^ 0x5EED0000u, now - span, now, backlog))
      schedule_.emplace(r.timeMs, std::move(r));
  }
}

SimRunner::~SimRunner() {
  Stop();
  Join();
}

void SimRunner::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void SimRunner::Stop() {
  stop_ = true;
  line_->Wake();
}

void SimRunner::Join() {
  if (thread_.joinable()) thread_.join();
}

void SimRunner::Hold(pbxsim::Record record) {
  const WakeAfter wake{*line_};
  const std::lock_guard lock(mutex_);
  exchange_.Hold(std::move(record));
}

std::size_t SimRunner::scheduled() const {
  const std::lock_guard lock(mutex_);
  return schedule_.size();
}

void SimRunner::ExtendTraffic(std::int64_t now) {
  if (!options_.liveTraffic || !HasTraffic(options_.traffic)) return;
  while (generatedUntilMs_ < now + kWindowMs / 4) {
    for (pbxsim::Record& r :
         pbxsim::GenerateTraffic(options_.seed + window_++, generatedUntilMs_,
                                 generatedUntilMs_ + kWindowMs, options_.traffic))
      schedule_.emplace(r.timeMs, std::move(r));
    generatedUntilMs_ += kWindowMs;
  }
}

// How long the line may wait for the host's bytes before time alone has something
// for the exchange to do: the next scheduled record, the exchange's own next event,
// more live traffic to generate. Called under the lock.
int SimRunner::IdleWaitMs(std::int64_t wallMs) const {
  std::int64_t until = wallMs + kMaxIdleMs;
  if (!schedule_.empty()) until = std::min(until, schedule_.begin()->first);
  if (const std::optional<std::int64_t> next = exchange_.NextEventMs())
    until = std::min(until, *next);
  if (options_.liveTraffic && HasTraffic(options_.traffic))
    until = std::min(until, generatedUntilMs_ - kWindowMs / 4);
  return static_cast<int>(std::max<std::int64_t>(until - wallMs, 0));
}

void SimRunner::HoldDue(std::int64_t now) {
  while (!schedule_.empty() && schedule_.begin()->first <= now) {
    exchange_.Hold(std::move(schedule_.begin()->second));
    schedule_.erase(schedule_.begin());
  }
}

namespace {

std::int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct TimedByte {
  std::int64_t atNs;
  std::uint8_t byte;
};

}  // namespace

// The line's speed imposed both ways: a byte the host writes reaches the exchange
// one byte time after the line was free for it, and a byte the exchange sends is
// handed to the host one byte time after its transmission started, back to back
// while the exchange has more to say.
void SimRunner::PacedLoop() {
  const std::int64_t byteNs = 10'000'000'000LL / options_.paceBaud;
  std::deque<TimedByte> incoming;
  std::deque<TimedByte> outgoing;
  std::int64_t rxFreeNs = 0;
  std::int64_t txFreeNs = 0;
  bool txBusy = false;
  std::vector<std::uint8_t> in(512);
  std::vector<std::uint8_t> ready;
  while (!stop_) {
    std::int64_t now = MonotonicNs();
    std::int64_t idleNs = 0;
    {
      const std::lock_guard lock(mutex_);
      const std::int64_t wall = LocalWallMs();
      ExtendTraffic(wall);
      HoldDue(wall);
      while (!incoming.empty() && incoming.front().atNs <= now) {
        exchange_.OnWrite(std::span(&incoming.front().byte, 1));
        incoming.pop_front();
      }
      while (txFreeNs <= now) {
        const std::optional<std::uint8_t> byte = exchange_.ReadByte();
        if (!byte) {
          txBusy = false;
          break;
        }
        const std::int64_t start = txBusy ? txFreeNs : now;
        txFreeNs = start + byteNs;
        txBusy = true;
        outgoing.push_back({txFreeNs, *byte});
      }
      idleNs = IdleWaitMs(wall) * 1'000'000LL;
    }
    ready.clear();
    while (!outgoing.empty() && outgoing.front().atNs <= now) {
      ready.push_back(outgoing.front().byte);
      outgoing.pop_front();
    }
    if (!ready.empty() && !line_->Write(ready)) lineFailed_ = true;

    std::int64_t wake = now + idleNs;
    if (!incoming.empty()) wake = std::min(wake, incoming.front().atNs);
    if (!outgoing.empty()) wake = std::min(wake, outgoing.front().atNs);
    if (txBusy) wake = std::min(wake, txFreeNs);
    now = MonotonicNs();
    // The line's reads wait in whole milliseconds: a shorter wait is slept first.
    const std::int64_t waitNs = std::max<std::int64_t>(wake - now, 0);
    if (waitNs < 1'000'000) std::this_thread::sleep_for(std::chrono::nanoseconds(waitNs));
    const int n = line_->Read(in, static_cast<int>(waitNs / 1'000'000));
    if (n < 0) {
      lineFailed_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    now = MonotonicNs();
    for (int i = 0; i < n; ++i) {
      rxFreeNs = std::max(rxFreeNs, now) + byteNs;
      incoming.push_back({rxFreeNs, in[static_cast<std::size_t>(i)]});
    }
  }
}

void SimRunner::Loop() {
  if (options_.paceBaud > 0) return PacedLoop();
  std::vector<std::uint8_t> in(512);
  std::vector<std::uint8_t> out;
  while (!stop_) {
    int waitMs = 0;
    {
      const std::lock_guard lock(mutex_);
      const std::int64_t now = LocalWallMs();
      ExtendTraffic(now);
      HoldDue(now);
      // Everything the exchange has to say goes onto the line at once: a record
      // has left the exchange once the line has taken it.
      out.clear();
      while (const std::optional<std::uint8_t> byte = exchange_.ReadByte())
        out.push_back(*byte);
      waitMs = IdleWaitMs(now);
    }
    if (!out.empty() && !line_->Write(out)) lineFailed_ = true;
    const int n = line_->Read(in, waitMs);
    if (n < 0) {
      lineFailed_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    if (n > 0) {
      const std::lock_guard lock(mutex_);
      exchange_.OnWrite(std::span(in.data(), static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace pbx::simapp
