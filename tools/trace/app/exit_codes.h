// SPDX-License-Identifier: Apache-2.0
// pbxtrace's exit codes: the shared sysexits(3) values, so a script can tell a
// mistyped command from a file that is not a trace or is not there.
#pragma once

#include "common/exit_codes.h"

namespace pbxtrace::exitcode {

using namespace pbx::common::exitcode;  // the values; the help text is this program's

inline constexpr const char* kHelpText =
    "Exit codes: 0 done; 64 a bad option or argument; 65 a file that is not a trace (or, "
    "for dump, not a dump file); 66 no such file, or it cannot be read; 73 the output "
    "cannot be written.";

}  // namespace pbxtrace::exitcode
