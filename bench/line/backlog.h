// SPDX-License-Identifier: Apache-2.0
// The backlog the exchange holds before a line-rate run: call records that differ
// from each other, so none is taken for a repeat of the one before.
#pragma once

#include "sim/lib/records.h"

namespace pbx::bench {

pbxsim::Record BacklogRecord(int i);

}  // namespace pbx::bench
