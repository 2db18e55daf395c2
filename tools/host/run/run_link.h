// SPDX-License-Identifier: Apache-2.0
// `pbxhost run`: the link and the parts around it, until SIGINT or SIGTERM.
#pragma once

#include <ostream>

#include "host/run/run_settings.h"

namespace pbx::host {

struct CliEnvironment;

// Checks the password, the device and the database first; the result is one of
// exitcode's values.
int RunLink(const RunSettings& settings, CliEnvironment& env);

}  // namespace pbx::host
