// pbxhost's command line: run the link, queue commands for the exchange, read what
// was stored, or run the demo.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "link_session.h"
#include "ole_time.h"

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

// `run`: the link until SIGINT or SIGTERM.
int RunLink(const LinkConfig& config, const std::optional<std::string>& passwordVariable,
            CliEnvironment& env);

// Checks the password the driver will read; empty when it is usable.
std::string CheckPassword(const char* password);

}  // namespace pbx::host
