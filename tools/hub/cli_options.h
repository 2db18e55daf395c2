// SPDX-License-Identifier: Apache-2.0
// The checks of pbxhub's arguments: CLI11 reports their messages and exits nonzero.
#pragma once

#include <CLI/CLI.hpp>

#include "host/check_options.h"

namespace pbx::hub {

// The operator's checks, the same as pbxhost's.
using host::kClassDigit;
using host::kClock;
using host::kDate;
using host::kExtension;
using host::kSince;

extern const CLI::Validator kSite;
extern const CLI::Validator kDatabaseId;

}  // namespace pbx::hub
