// What pbxhost keeps and for how long: the operator log rows in the database and
// the driver's daily trace files beside the executable. Both are pruned when the
// link starts and once a day after.
#pragma once

#include <string>

#include "ole_time.h"

namespace pbx::host {

inline constexpr int kDefaultLogKeepDays = 30;
inline constexpr int kDefaultTraceKeepDays = 90;

// The oldest stamp kept: now less the days, as ISO text.
std::string KeepFrom(const CivilTime& now, int keepDays);

// Deletes the trace files of this port number in dir whose day lies more than
// keepDays before today: only names of the driver's own pattern,
// YYYYMMDD-COM<port>.trace, are looked at. Returns how many were deleted.
int PruneTraceFiles(const std::string& dir, int portNumber, const CivilTime& today, int keepDays);

}  // namespace pbx::host
