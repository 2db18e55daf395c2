// SPDX-License-Identifier: Apache-2.0
// The operator's checks (checks.h) as CLI11 validators, for pbxhost's and pbxhub's
// arguments alike: CLI11 reports their messages and exits nonzero.
#pragma once

#include <CLI/CLI.hpp>

namespace pbx::host {

extern const CLI::Validator kExtension;
extern const CLI::Validator kClock;
extern const CLI::Validator kDate;
extern const CLI::Validator kSince;
extern const CLI::Validator kClassDigit;

// --since, --until and --extension of a report of calls, pbxhost's and pbxhub's alike.
void AddCallFilterOptions(CLI::App* calls, std::string& since, std::string& until,
                          std::string& extension);

}  // namespace pbx::host
