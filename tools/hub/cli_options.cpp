// SPDX-License-Identifier: Apache-2.0
#include "cli_options.h"

#include "chain/names.h"
#include "host/checks.h"

namespace pbx::hub {

const CLI::Validator kExtension([](std::string& text) { return host::ExtensionProblem(text); },
                                "EXT", "extension");
const CLI::Validator kClock([](std::string& text) { return host::ClockProblem(text); }, "HH:MM",
                            "clock");
const CLI::Validator kDate([](std::string& text) { return host::DateProblem(text); }, "YYYY-MM-DD",
                           "date");
const CLI::Validator kSince([](std::string& text) { return host::SinceProblem(text); },
                            "DATE[THH:MM[:SS]]", "since");
const CLI::Validator kClassDigit([](std::string& text) { return host::ClassProblem(text); }, "N",
                                 "class");
const CLI::Validator kSite(
    [](std::string& text) -> std::string {
      return chain::ValidSiteName(text)
                 ? ""
                 : "not a site name: '" + text + "' (1 to 64 of A-Z a-z 0-9 _ -, not hub)";
    },
    "SITE", "site");
const CLI::Validator kDatabaseId(
    [](std::string& text) -> std::string {
      return chain::ValidDatabaseId(text)
                 ? ""
                 : "not a database id: '" + text + "' (8-4-4-4-12 lower-case hexadecimal)";
    },
    "ID", "database id");

}  // namespace pbx::hub
