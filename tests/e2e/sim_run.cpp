#include "sim_run.h"

#include "module/guarded_run.h"

namespace pbx::test {

pbxsim::Config DefaultExchangeConfig() {
  pbxsim::Config config;
  config.password = kPassword;
  return config;
}

SimRun::SimRun(pbxsim::Config config)
    : exchange(std::move(config), [this] { return platform.nowMs; }), startMs_(platform.nowMs) {
  platform.environment["PBX_HOST_PASSWORD"] = kPassword;
  // A read waits 200 ms for a byte: an idle link polled once a second then has
  // fewer than seven silent passes between two answers.
  host.readTimeoutMs = 200;
  host.Settings(/*maxRetries=*/5, /*responseTimeout=*/5, /*hostRequestsEnabled=*/1,
                /*portNumber=*/1);
  host.readByte = [this](std::uint8_t* byte) { return Read(byte); };
  host.writeBytes = [this](const std::uint8_t* bytes, std::int32_t count) {
    exchange.OnWrite(std::span(bytes, static_cast<std::size_t>(count)));
    return PBX_IO_OK;
  };
  host.onLineControl = [this](int level) { exchange.OnLineControl(level); };
}

std::int32_t SimRun::Read(std::uint8_t* byte) {
  while (!traffic.empty() && traffic.front().timeMs <= platform.nowMs) {
    exchange.Hold(traffic.front());
    traffic.pop_front();
  }
  if (!injected.empty()) {
    *byte = injected.front();
    injected.pop_front();
    return PBX_IO_OK;
  }
  if (const auto b = exchange.ReadByte()) {
    *byte = *b;
    return PBX_IO_OK;
  }
  platform.Advance(host.readTimeoutMs);
  return 1;
}

void SimRun::Trim() {
  if (journalLimit == 0 || host.journal.size() < 2 * journalLimit) return;
  host.journal.erase(host.journal.begin(),
                     host.journal.end() - static_cast<std::ptrdiff_t>(journalLimit));
  host.logLines.clear();
  host.rawLogLines.clear();
  host.logTimes.clear();
  host.written.clear();
  host.slotsSeen.clear();
  platform.files.clear();
}

std::int32_t SimRun::RunUntil(const std::function<bool()>& done, std::int64_t maxMs) {
  const std::int64_t deadline = platform.nowMs + maxMs;
  host.stop = [this, &done, deadline] {
    Trim();
    return done() || platform.nowMs >= deadline;
  };
  return GuardedRun(&host.block);
}

int SimRun::Count(const std::string& callback) const {
  int n = 0;
  for (const auto& c : host.journal)
    n += c.name == callback ? 1 : 0;
  return n;
}

}  // namespace pbx::test
