// SPDX-License-Identifier: Apache-2.0
// The checks of pbxhub's arguments: CLI11 reports their messages and exits nonzero.
#pragma once

#include <CLI/CLI.hpp>

#include "common/check_options.h"

namespace pbx::hub {

// The operator's checks, the same as pbxhost's.
using common::kClassDigit;
using common::kClock;
using common::kDate;
using common::kExtension;
using common::kSince;

extern const CLI::Validator kSite;
extern const CLI::Validator kDatabaseId;

}  // namespace pbx::hub
