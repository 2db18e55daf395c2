// SPDX-License-Identifier: Apache-2.0
#include "line/backlog.h"

#include <string>

namespace pbx::bench {

pbxsim::Record BacklogRecord(int i) {
  pbxsim::CallRecord call;
  call.start = {2026, 3, 2, 6 + i / 600 % 12, i / 10 % 60, 0};
  call.durationMinutes = i % 50;
  call.durationSeconds = i % 60;
  call.extension = std::to_string(101 + i % 350);
  call.called = "0038521" + std::to_string(100000 + i);
  call.pulses = static_cast<std::uint16_t>(1 + i % 90);
  return pbxsim::ToRecord(call);
}

}  // namespace pbx::bench
