// SPDX-License-Identifier: Apache-2.0
// pbxhub's command line: run the centre, queue commands for a site's exchange,
// print what the sites sent.
#pragma once

#include <functional>
#include <ostream>

#include "common/civil_time.h"

namespace pbx::hub {

struct CliEnvironment {
  std::ostream& out;
  std::ostream& err;
  std::function<common::CivilTime()> now = common::LocalNow;
};

// The whole program: parses argv, runs the subcommand, returns the exit code.
int Main(int argc, const char* const* argv, CliEnvironment& env);

}  // namespace pbx::hub
