// pbxsim --replay: the exchange's side of a recorded trace, on a real line in real time.
#pragma once

#include <signal.h>

#include <cstdint>
#include <ostream>

#include "byte_line.h"
#include "trace/lib/replay.h"

namespace pbx::simapp {

// Plays the steps on the line until every one has been sent (and a moment for the
// driver's last answer has passed), `seconds` have passed (0: no limit), or one of
// the signals arrives. Prints its counts to out; returns 0, or 1 when the line failed.
int RunReplay(ByteLine& line, std::vector<pbxtrace::ReplayStep> steps,
              const pbxtrace::ReplayOptions& options, int seconds, const sigset_t& signals,
              std::ostream& out);

}  // namespace pbx::simapp
