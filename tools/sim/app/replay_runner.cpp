// SPDX-License-Identifier: Apache-2.0
#include "replay_runner.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/exit_codes.h"
#include "common/steady_ms.h"

namespace pbx::simapp {

namespace exitcode = common::exitcode;

namespace {

constexpr int kReadWaitMs = 5;
constexpr std::int64_t kTailMs = 2000;  // for the driver's answer to the last line

using common::SteadyMs;

}  // namespace

void AddReplayOptions(CLI::App& app, ReplaySettings& settings) {
  app.add_option("--replay", settings.file,
                 "play the exchange's side of this trace file instead of simulating one")
      ->check(CLI::ExistingFile);
  app.add_flag("--pace", settings.options.pace,
               "--replay: send each line at its time in the trace, not when the driver's "
               "frames before it have come");
  app.add_option("--replay-idle-ms", settings.options.idleMs,
                 "--replay: silence after a line whose read ended in silence in the trace")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option_function<std::int64_t>(
         "--replay-stall",
         [&settings](std::int64_t seconds) { settings.options.stallMs = seconds * 1000; },
         "--replay: seconds to wait for the driver's frames before a line goes anyway "
         "(default 10)")
      ->check(CLI::Range(1, 86400));
  app.add_flag("--stop-at-divergence", settings.stopAtDivergence,
               "--replay: stop, and say where, when the host leaves the trace (exit 2)");
}

int RunReplay(ByteLine& line, const ReplaySettings& settings, int seconds, const sigset_t& signals,
              std::ostream& out) {
  std::ifstream in(settings.file, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in && !in.eof()) {
    out << "pbxsim: cannot read " << settings.file << '\n';
    return exitcode::kFailure;
  }
  pbxtrace::ReplayScript script =
      pbxtrace::BuildReplay(pbxtrace::ParseTrace(content, settings.file));
  out << "pbxsim: replaying " << script.steps.size() << " received lines of " << settings.file
      << " on " << line.peerPath() << (settings.options.pace ? " at the trace's pace" : "")
      << "; the replay starts with the host's first byte\n"
      << "pbxsim: attach a host with: pbxhost run --device " << line.peerPath() << '\n'
      << std::flush;
  pbxtrace::Replayer replay(std::move(script), settings.options);
  const std::int64_t start = SteadyMs();
  std::int64_t doneAt = 0;
  int result = exitcode::kOk;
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
      result = exitcode::kFailure;
      break;
    }
    if (n > 0) replay.OnWrite(std::span(buffer.data(), static_cast<std::size_t>(n)), SteadyMs());
    send.clear();
    while (const auto b = replay.ReadByte(SteadyMs()))
      send.push_back(*b);
    if (!send.empty() && !line.Write(send)) {
      result = exitcode::kFailure;
      break;
    }
    if (settings.stopAtDivergence && !replay.divergence().empty()) {
      result = kLeftTheTrace;
      break;
    }
  }
  const pbxtrace::ReplayStats& s = replay.stats();
  out << "pbxsim: replayed " << s.stepsSent << " of " << replay.stepCount() << " received lines ("
      << s.bytesSent << " bytes); driver frames as in the trace " << s.framesMatched << ", others "
      << s.framesUnexpected << ", lines sent without their frames " << s.stalls
      << "; answers to requests at other moments " << s.answered << ", commands the trace does "
      << "not have " << s.unknownCommands
      << (result == exitcode::kFailure ? "; the line failed" : "") << '\n';
  if (!replay.divergence().empty()) {
    out << "pbxsim: the host left the trace " << replay.divergence() << " (" << s.divergences
        << (s.divergences == 1 ? " divergence" : " divergences") << ")\n";
  }
  return result;
}

}  // namespace pbx::simapp
