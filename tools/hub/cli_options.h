// SPDX-License-Identifier: Apache-2.0
// The checks of pbxhub's arguments: CLI11 reports their messages and exits nonzero.
#pragma once

#include <CLI/CLI.hpp>

namespace pbx::hub {

extern const CLI::Validator kExtension;
extern const CLI::Validator kClock;
extern const CLI::Validator kDate;
extern const CLI::Validator kSince;
extern const CLI::Validator kClassDigit;
extern const CLI::Validator kSite;
extern const CLI::Validator kDatabaseId;

}  // namespace pbx::hub
