// SPDX-License-Identifier: Apache-2.0
// The exit codes of pbxhost, pbxhub, pbxtrace and pbxsim, in the style of
// sysexits(3), so that a service manager or a script can tell a mistyped command
// from a missing file, a busy device or a setting that cannot work. Each program
// says in its --help which of them it uses, and when.
#pragma once

namespace pbx::common::exitcode {

inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;        // the command ran and failed (a database error)
inline constexpr int kUsage = 64;         // EX_USAGE: a bad argument or option
inline constexpr int kDataError = 65;     // EX_DATAERR: a value that cannot be meant
inline constexpr int kNoInput = 66;       // EX_NOINPUT: an input that is not there
inline constexpr int kUnavailable = 69;   // EX_UNAVAILABLE: a service that cannot be reached
inline constexpr int kCannotWrite = 73;   // EX_CANTCREAT: an output that cannot be written
inline constexpr int kBusy = 75;          // EX_TEMPFAIL: in use by another run
inline constexpr int kConfig = 78;        // EX_CONFIG: a device or setting that cannot work
inline constexpr int kInterrupted = 130;  // a second Ctrl-C: ended at once

}  // namespace pbx::common::exitcode
