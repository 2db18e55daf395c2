// SPDX-License-Identifier: Apache-2.0
// The checks of pbxhost's arguments: CLI11 reports their messages and exits nonzero.
#pragma once

#include <CLI/CLI.hpp>

namespace pbx::host {

extern const CLI::Validator kExtension;
extern const CLI::Validator kClock;
extern const CLI::Validator kDate;
extern const CLI::Validator kSince;
extern const CLI::Validator kClassDigit;

}  // namespace pbx::host
