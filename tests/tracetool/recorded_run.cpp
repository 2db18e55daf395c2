// SPDX-License-Identifier: Apache-2.0
#include "recorded_run.h"

#include <cstring>

#include "core/ole_datetime.h"
#include "sim/lib/traffic.h"
#include "sim_run.h"
#include "support/fake_platform.h"

namespace pbx::test {

pbxsim::Config ExchangeConfig() {
  return DefaultExchangeConfig();
}

Scenario NoisyTraffic(const Noise& noise, std::uint32_t trafficSeed, double callsPerHour,
                      int minutes) {
  Scenario s;
  s.exchange = ExchangeConfig();
  s.exchange.faults.seed = noise.seed;
  s.exchange.faults.cutFrameRate = noise.cutFrameRate;
  s.exchange.faults.bitErrorRate = noise.bitErrorRate;
  s.exchange.faults.dropRate = noise.dropRate;
  pbxsim::TrafficProfile profile;
  profile.callsPerHour = callsPerHour;
  const std::int64_t start = LocalMs(2026, 12, 22, 12, 0, 0);
  s.traffic = pbxsim::GenerateTraffic(trafficSeed, start, start + minutes * 60'000LL, profile);
  s.maxMs = 3LL * minutes * 60'000;
  return s;
}

std::vector<std::pair<std::string, std::string>> Recording::Traces() const {
  std::vector<std::pair<std::string, std::string>> traces;
  for (const auto& [path, content] : files) {
    if (path.ends_with(".trace")) traces.emplace_back(path, content);
  }
  return traces;
}

std::string Recording::File(const std::string& suffix) const {
  for (const auto& [path, content] : files) {
    if (path.ends_with(suffix)) return content;
  }
  return {};
}

std::vector<pbxtrace::Packet> Recording::Packets(std::int64_t gapSeconds) const {
  std::vector<pbxtrace::Packet> packets;
  for (const auto& [path, content] : Traces()) {
    for (auto& p : pbxtrace::DecodeLines(pbxtrace::ParseTrace(content, path)))
      packets.push_back(std::move(p));
  }
  pbxtrace::Analyse(packets, gapSeconds);
  return packets;
}

std::function<void(HostRequest&)> Command(const char* code, const char* extension,
                                          const char* classValue, int hour, int minute) {
  return [=](HostRequest& slot) {
    std::strcpy(slot.code, code);
    std::strcpy(slot.extension, extension);
    std::strcpy(slot.classValue, classValue);
    const DateParts now = PartsOfMs(FakePlatform::Current().nowMs);
    slot.wakeupTime = MakeDateTime(now.year, now.month, now.day, hour, minute, 0);
    slot.wakeupDate = MakeDateTime(now.year, now.month, now.day, 0, 0, 0);
    slot.awaitingReply = 1;
    slot.retryCount = 0;
  };
}

pbxsim::Record CallAt(int minute, const std::string& extension, const std::string& called,
                      int durationMinutes, int startHour) {
  const std::int64_t atMs = LocalMs(2026, 12, 22, startHour, 0, 0) + minute * 60'000LL;
  return test::CallAt(extension, called, durationMinutes, atMs);
}

Recording RecordRun(const Scenario& scenario) {
  SimRun run(scenario.exchange);
  run.platform.SetNow(2026, 12, 22, scenario.startHour, scenario.startMinute, 0);
  // The exchange's clock is the platform's: the same start.
  for (const auto& r : scenario.traffic)
    run.traffic.push_back(r);
  for (const auto& c : scenario.commands)
    run.host.Deliver(c);
  Recording rec;
  run.host.onCall = [&rec](const FakeHost::Call& call) {
    if (call.name.starts_with("Post")) rec.posted.push_back(call.name + " " + call.args);
  };

  const std::int64_t start = run.platform.nowMs;
  size_t nextIdle = 0;
  bool readyOnce = false;
  const size_t commands = scenario.commands.size();
  auto done = [&] {
    if (!readyOnce && run.LinkReady()) {
      readyOnce = true;
      if (scenario.onReady) scenario.onReady(run.exchange);
    }
    if (readyOnce && nextIdle < scenario.whenIdle.size() && run.injected.empty() &&
        !run.exchange.HasOutput() && run.LinkReady()) {
      const auto& bytes = scenario.whenIdle[nextIdle++];
      run.injected.insert(run.injected.end(), bytes.begin(), bytes.end());
      rec.injectedBytes += bytes.size();
      // Silence after them: the driver's read ends where they end.
      run.exchange.Silence(1500);
    }
    const std::int64_t elapsed = run.platform.nowMs - start;
    return elapsed >= scenario.minMs && readyOnce && run.traffic.empty() &&
           run.exchange.held().empty() && nextIdle == scenario.whenIdle.size() &&
           run.injected.empty() && static_cast<size_t>(run.Count("RequestDone")) >= commands;
  };
  // A bad packet ends a run: the host starts the next, as a real one does.
  while (!done() && run.platform.nowMs - start < scenario.maxMs) {
    run.RunUntil(done, scenario.maxMs - (run.platform.nowMs - start));
  }
  rec.files = run.platform.files;
  rec.stats = run.exchange.stats();
  rec.faults = run.exchange.faultStats();
  rec.written = run.host.written;
  rec.bytesLeftOnLine = run.exchange.HasOutput();
  return rec;
}

}  // namespace pbx::test
