// SPDX-License-Identifier: Apache-2.0
// pbxhost's exit codes: the shared sysexits(3) values, and the table of the ones
// pbxhost uses that its --help prints.
#pragma once

#include "common/exit_codes.h"

namespace pbx::host::exitcode {

using namespace pbx::common::exitcode;  // the values; the help text is this program's

// The table printed at the end of --help and in the README.
inline constexpr const char* kHelpText =
    "Exit codes: 0 done; 1 failed (a database error); 64 bad argument; 65 a command that "
    "cannot be meant (a wake-up in the past); 66 no database at --db; 73 the database cannot "
    "be written; 75 the device or the database is in use by another run; 78 a device or "
    "setting that cannot work; 130 a second Ctrl-C.";

}  // namespace pbx::host::exitcode
