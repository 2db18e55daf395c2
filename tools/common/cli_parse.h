// SPDX-License-Identifier: Apache-2.0
// The command line parsed the one way every program here does it: --help and
// --version are a success, every other parse error a usage error that CLI11 has
// explained on err.
#pragma once

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

#include "common/exit_codes.h"

namespace pbx::common {

// nullopt when the program goes on; else the exit code to end it with.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, const char* const* argv,
                                           std::ostream& out = std::cout,
                                           std::ostream& err = std::cerr) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? exitcode::kOk : exitcode::kUsage;
  }
  return std::nullopt;
}

}  // namespace pbx::common
