// SPDX-License-Identifier: Apache-2.0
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
  host.readByte = [this](std::uint8_t* byte) { return line.Read(host.readTimeoutMs, byte); };
  host.writeBytes = [this](const std::uint8_t* bytes, std::int32_t count) {
    line.Write(std::span(bytes, static_cast<std::size_t>(count)));
    return PBX_IO_OK;
  };
  host.onLineControl = [this](int level) { exchange.OnLineControl(level); };
}

pbxsim::Record CallAt(const std::string& extension, const std::string& called, int minutes,
                      std::int64_t atMs) {
  pbxsim::CallRecord call;
  call.start = pbxsim::DateTimeFromMs(atMs - minutes * pbxsim::kMsPerMinute);
  call.durationHours = minutes / 60;
  call.durationMinutes = minutes % 60;
  call.durationSeconds = 7;
  call.extension = extension;
  call.called = called;
  call.pulses = static_cast<std::uint16_t>(minutes * 3);
  pbxsim::Record r = pbxsim::ToRecord(call);
  r.timeMs = atMs;
  return r;
}

void SimLine::TakeFromExchange() {
  std::int64_t& now = FakePlatform::Clock();
  while (!traffic.empty() && traffic.front().timeMs <= now) {
    exchange.Hold(traffic.front());
    traffic.pop_front();
  }
  if (!eager) return;
  while (const auto b = exchange.ReadByte())
    bytes.push_back(*b);
}

void SimLine::Write(std::span<const std::uint8_t> written) {
  exchange.OnWrite(written);
  TakeFromExchange();
}

std::int32_t SimLine::Read(std::int64_t readTimeoutMs, std::uint8_t* byte) {
  TakeFromExchange();
  std::deque<std::uint8_t>& from = !injected.empty() ? injected : bytes;
  if (!from.empty()) {
    *byte = from.front();
    from.pop_front();
    return PBX_IO_OK;
  }
  if (const auto b = exchange.ReadByte()) {
    *byte = *b;
    return PBX_IO_OK;
  }
  FakePlatform::Clock() += readTimeoutMs;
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
  // The host opens its port afresh for each run: what the run before left unread
  // is gone. The exchange sends it again, as the link end made it count as unsent.
  line.bytes.clear();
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
