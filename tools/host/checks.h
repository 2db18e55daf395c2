// SPDX-License-Identifier: Apache-2.0
// The operator's checks in pbxhost: the tools' common ones, which pbxhub uses too
// (common/operator_checks.h), by the host's names.
#pragma once

#include "common/operator_checks.h"
#include "host/link/ole_time.h"

namespace pbx::host {

using common::ClassProblem;
using common::ClockAhead;
using common::ClockProblem;
using common::DateProblem;
using common::ExtensionProblem;
using common::NextDate;
using common::SinceBound;
using common::SinceProblem;
using common::UntilBound;

// The front desk's reading of a passed wake-up: the problem's text, empty when the
// time is ahead (elsewhere common::WakeupInThePast's problem is taken as it is).
inline std::string WakeupPassed(const CivilTime& now, const std::string& day,
                                const std::string& clock) {
  return common::WakeupInThePast(now, day, clock).value_or("");
}

}  // namespace pbx::host
