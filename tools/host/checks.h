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

}  // namespace pbx::host
