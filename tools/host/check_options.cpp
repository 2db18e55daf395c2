// SPDX-License-Identifier: Apache-2.0
#include "host/check_options.h"

#include "host/checks.h"

namespace pbx::host {

const CLI::Validator kExtension([](std::string& text) { return ExtensionProblem(text); }, "EXT",
                                "extension");

const CLI::Validator kClock([](std::string& text) { return ClockProblem(text); }, "HH:MM", "clock");

const CLI::Validator kDate([](std::string& text) { return DateProblem(text); }, "YYYY-MM-DD",
                           "date");

const CLI::Validator kSince([](std::string& text) { return SinceProblem(text); },
                            "DATE[THH:MM[:SS]]", "since");

const CLI::Validator kClassDigit([](std::string& text) { return ClassProblem(text); }, "N",
                                 "class");

}  // namespace pbx::host
