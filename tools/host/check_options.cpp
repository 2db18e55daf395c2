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

void AddCallFilterOptions(CLI::App* calls, std::string& since, std::string& until,
                          std::string& extension) {
  calls->add_option("--since", since, "only calls that started at or after this")->check(kSince);
  calls->add_option("--until", until, "only calls that started at or before this (a date: all day)")
      ->check(kSince);
  calls->add_option("--extension", extension, "only the calls of this extension")
      ->check(kExtension);
}

}  // namespace pbx::host
