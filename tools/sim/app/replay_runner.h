// SPDX-License-Identifier: Apache-2.0
// pbxsim --replay: the exchange's side of a recorded trace, on a real line in real time.
#pragma once

#include <signal.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <ostream>
#include <string>

#include "sim/runner/byte_line.h"
#include "trace/lib/replay.h"

namespace pbx::simapp {

struct ReplaySettings {
  std::string file;  // empty: no replay, the simulated exchange
  pbxtrace::ReplayOptions options{.pace = false, .stallMs = 10'000, .idleMs = 500};
  bool stopAtDivergence = false;
};

// The exit code of a replay that stopped where the host left the trace.
inline constexpr int kLeftTheTrace = 2;

// --replay FILE, --pace, --replay-idle-ms, --replay-stall, --stop-at-divergence.
void AddReplayOptions(CLI::App& app, ReplaySettings& settings);

// Plays the trace's received lines on the line until every one has been sent (and a
// moment for the driver's last answer has passed), `seconds` have passed (0: no limit),
// one of the signals arrives, or, with stopAtDivergence, the host leaves the trace.
// Prints what it does and its counts to out; returns 0, kLeftTheTrace, or 1 when the
// file cannot be read or the line failed.
int RunReplay(ByteLine& line, const ReplaySettings& settings, int seconds, const sigset_t& signals,
              std::ostream& out);

}  // namespace pbx::simapp
