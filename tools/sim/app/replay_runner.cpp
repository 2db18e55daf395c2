#include "replay_runner.h"

#include <chrono>
#include <ctime>
#include <vector>

namespace pbx::simapp {

namespace {

constexpr int kReadWaitMs = 5;
constexpr std::int64_t kTailMs = 2000;  // for the driver's answer to the last line

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int RunReplay(ByteLine& line, std::vector<pbxtrace::ReplayStep> steps,
              const pbxtrace::ReplayOptions& options, int seconds, const sigset_t& signals,
              std::ostream& out) {
  pbxtrace::Replayer replay(std::move(steps), options);
  const std::int64_t start = SteadyMs();
  std::int64_t doneAt = 0;
  int result = 0;
  std::vector<std::uint8_t> buffer(256);
  std::vector<std::uint8_t> send;
  for (;;) {
    const timespec none{0, 0};
    if (sigtimedwait(&signals, nullptr, &none) > 0) break;
    const std::int64_t now = SteadyMs();
    if (seconds > 0 && now - start >= seconds * 1000LL) break;
    if (replay.done()) {
      if (doneAt == 0) doneAt = now;
      if (now - doneAt >= kTailMs) break;
    }
    const int n = line.Read(buffer, kReadWaitMs);
    if (n < 0) {
      result = 1;
      break;
    }
    if (n > 0) replay.OnWrite(std::span(buffer.data(), static_cast<std::size_t>(n)), SteadyMs());
    send.clear();
    while (const auto b = replay.ReadByte(SteadyMs()))
      send.push_back(*b);
    if (!send.empty() && !line.Write(send)) {
      result = 1;
      break;
    }
  }
  const pbxtrace::ReplayStats& s = replay.stats();
  out << "pbxsim: replayed " << s.stepsSent << " of " << replay.stepCount() << " received lines ("
      << s.bytesSent << " bytes); driver frames as in the trace " << s.framesMatched << ", others "
      << s.framesUnexpected << ", lines sent without their "
      << "frames " << s.stalls << (result != 0 ? "; the line failed" : "") << '\n';
  return result;
}

}  // namespace pbx::simapp
