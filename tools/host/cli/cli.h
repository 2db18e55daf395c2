// SPDX-License-Identifier: Apache-2.0
// pbxhost's command line: run the link, queue commands for the exchange, read what
// was stored, or run the demo.
#pragma once

#include <functional>
#include <ostream>

#include "host/link/ole_time.h"

namespace pbx::host {

struct CliEnvironment {
  std::ostream& out;
  std::ostream& err;
  std::function<CivilTime()> now = LocalNow;
};

// The whole program: parses argv, runs the subcommand, returns the exit code.
// Every bad argument is reported on err with a nonzero result before anything is
// written.
int Main(int argc, const char* const* argv, CliEnvironment& env);

}  // namespace pbx::host
