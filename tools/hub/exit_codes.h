// SPDX-License-Identifier: Apache-2.0
// pbxhub's exit codes: the shared sysexits(3) values, and the table its --help prints.
#pragma once

#include "common/exit_codes.h"

namespace pbx::hub::exitcode {

using namespace pbx::common::exitcode;  // the values; the help text is this program's

inline constexpr const char* kHelpText =
    "Exit codes: 0 done; 1 failed (a database error); 64 bad argument; 65 a command that "
    "cannot be meant (a wake-up in the past, a site or database never heard from); 69 the "
    "database cannot be reached; 78 a setting that cannot work (the broker's TLS files, a "
    "database of a newer schema).";

}  // namespace pbx::hub::exitcode
