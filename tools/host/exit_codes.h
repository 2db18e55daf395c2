// SPDX-License-Identifier: Apache-2.0
// pbxhost's exit codes, in the style of sysexits(3), so that a service manager or
// a script can tell a mistyped command from a missing device or a busy database.
#pragma once

namespace pbx::host::exitcode {

inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;        // the command ran and failed (a database error)
inline constexpr int kInterrupted = 130;  // a second Ctrl-C: ended at once
inline constexpr int kUsage = 64;         // EX_USAGE: a bad argument or option
inline constexpr int kDataError = 65;     // EX_DATAERR: a value that cannot be meant
inline constexpr int kNoInput = 66;       // EX_NOINPUT: no database at --db
inline constexpr int kCannotWrite = 73;   // EX_CANTCREAT: the database cannot be written
inline constexpr int kBusy = 75;          // EX_TEMPFAIL: the device or database is in use
inline constexpr int kConfig = 78;        // EX_CONFIG: a device or setting that cannot work

// The table printed at the end of --help and in the README.
inline constexpr const char* kHelpText =
    "Exit codes: 0 done; 1 failed (a database error); 64 bad argument; 65 a command that "
    "cannot be meant (a wake-up in the past); 66 no database at --db; 73 the database cannot "
    "be written; 75 the device or the database is in use by another run; 78 a device or "
    "setting that cannot work; 130 a second Ctrl-C.";

}  // namespace pbx::host::exitcode
