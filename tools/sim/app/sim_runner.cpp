#include "sim_runner.h"

#include <chrono>
#include <ctime>

namespace pbx::simapp {

namespace {

// Live traffic is generated an hour at a time, a window ahead of the clock.
constexpr std::int64_t kWindowMs = pbxsim::kMsPerHour;
constexpr int kPollMs = 5;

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
  if (options_.backlogHours > 0) {
    const auto span = static_cast<std::int64_t>(options_.backlogHours * pbxsim::kMsPerHour);
    for (pbxsim::Record& r :
         pbxsim::GenerateTraffic(options_.seed ^ 0x5EED0000u, now - span, now, options_.traffic))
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
}

void SimRunner::Join() {
  if (thread_.joinable()) thread_.join();
}

void SimRunner::Hold(pbxsim::Record record) {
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

void SimRunner::HoldDue(std::int64_t now) {
  while (!schedule_.empty() && schedule_.begin()->first <= now) {
    exchange_.Hold(std::move(schedule_.begin()->second));
    schedule_.erase(schedule_.begin());
  }
}

void SimRunner::Loop() {
  std::vector<std::uint8_t> in(512);
  std::vector<std::uint8_t> out;
  while (!stop_) {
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
    }
    if (!out.empty() && !line_->Write(out)) lineFailed_ = true;
    const int n = line_->Read(in, kPollMs);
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
