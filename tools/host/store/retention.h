// SPDX-License-Identifier: Apache-2.0
// What pbxhost keeps and for how long: the operator log rows in the database and
// the driver's daily trace files in their directory. Both are pruned when the
// link starts and once a day after.
#pragma once

#include <string>

#include "host/link/ole_time.h"

namespace pbx::host {

inline constexpr int kDefaultLogKeepDays = 30;
inline constexpr int kDefaultTraceKeepDays = 90;

// The oldest stamp kept: now less the days, as ISO text.
std::string KeepFrom(const CivilTime& now, int keepDays);

// The environment setting the driver reads for the directory of its trace files.
inline constexpr const char* kTraceDirVariable = "PBX_TRACE_DIR";

// Where `run` has the driver write its trace files: --trace-dir when given; else a
// PBX_TRACE_DIR the process inherited; else, under systemd, the unit's state
// directory (the first of $STATE_DIRECTORY's colon-separated list); else beside
// the database, which is where its user keeps the link's state (never beside an
// executable: a packaged one lives where nothing may be written). The settings are
// null when not set; an empty one counts as unset.
std::string ChooseTraceDirectory(const std::string& option, const char* inherited,
                                 const char* stateDirectory, const std::string& databaseDir);

// Deletes the trace files of this port number in dir whose day lies more than
// keepDays before today: only names of the driver's own pattern,
// YYYYMMDD-COM<port>.trace, are looked at. Returns how many were deleted.
int PruneTraceFiles(const std::string& dir, int portNumber, const CivilTime& today, int keepDays);

}  // namespace pbx::host
