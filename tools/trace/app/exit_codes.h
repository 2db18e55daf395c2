// SPDX-License-Identifier: Apache-2.0
// pbxtrace's exit codes, the sysexits(3) values pbxhost uses too, so a script can tell
// a mistyped command from a file that is not a trace or is not there.
#pragma once

namespace pbxtrace::exitcode {

inline constexpr int kOk = 0;
inline constexpr int kUsage = 64;        // EX_USAGE: a bad option or argument
inline constexpr int kDataError = 65;    // EX_DATAERR: not a trace (or not a dump file)
inline constexpr int kNoInput = 66;      // EX_NOINPUT: no such file, or it cannot be read
inline constexpr int kCannotWrite = 73;  // EX_CANTCREAT: the output cannot be written

inline constexpr const char* kHelpText =
    "Exit codes: 0 done; 64 a bad option or argument; 65 a file that is not a trace (or, "
    "for dump, not a dump file); 66 no such file, or it cannot be read; 73 the output "
    "cannot be written.";

}  // namespace pbxtrace::exitcode
