// SPDX-License-Identifier: Apache-2.0
// pbxhub's exit codes, in the style of sysexits(3) as pbxhost's.
#pragma once

namespace pbx::hub::exitcode {

inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;       // the command ran and failed (a database error)
inline constexpr int kUsage = 64;        // EX_USAGE: a bad argument or option
inline constexpr int kDataError = 65;    // EX_DATAERR: a command that cannot be meant
inline constexpr int kUnavailable = 69;  // EX_UNAVAILABLE: the database cannot be reached
inline constexpr int kConfig = 78;       // EX_CONFIG: a setting that cannot work

inline constexpr const char* kHelpText =
    "Exit codes: 0 done; 1 failed (a database error); 64 bad argument; 65 a command that "
    "cannot be meant (a wake-up in the past, a site or database never heard from); 69 the "
    "database cannot be reached; 78 a setting that cannot work (the broker's TLS files, a "
    "database of a newer schema).";

}  // namespace pbx::hub::exitcode
