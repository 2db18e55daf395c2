// SPDX-License-Identifier: Apache-2.0
// The checks of what an operator gives, shared by pbxhost's and pbxhub's command
// lines and pbxhost's HTTP API, so that all refuse the same input with the same words. Each returns
// the problem, empty when the text is good.
#pragma once

#include <optional>
#include <string>

#include "common/civil_time.h"
#include "common/problem.h"

namespace pbx::common {

std::string ExtensionProblem(const std::string& text);
std::string ClockProblem(const std::string& text);
std::string DateProblem(const std::string& text);
std::string SinceProblem(const std::string& text);  // a date or a date-time
std::string ClassProblem(const std::string& text);

// Whether the clock shows HH:MM still today.
bool ClockAhead(const CivilTime& now, const CivilTime& clock);
// The next day the clock shows HH:MM: today when it is still ahead, else tomorrow.
std::string NextDate(const CivilTime& now, const CivilTime& clock);
// "the wake-up time DAY HH:MM has passed (it is ...)"; none when it is ahead.
Problem WakeupInThePast(const CivilTime& now, const std::string& day, const std::string& clock);

// The ISO bounds of a report: since as given (date: from 00:00), until a date
// alone takes the whole day. Empty text: no bound.
std::optional<std::string> SinceBound(const std::string& text);
std::optional<std::string> UntilBound(const std::string& text);

}  // namespace pbx::common
