// SPDX-License-Identifier: Apache-2.0
#include "line/line_bound.h"

#include <algorithm>

namespace pbx::bench {

LineBound ComputeLineBound(int baud) {
  LineBound b;
  b.baud = baud;
  b.byteMs = 10.0 * 1000.0 / baud;
  b.recordLineMs = b.recordFrameBytes * b.byteMs;
  b.ackLineMs = b.ackFrameBytes * b.byteMs;
  b.perRecordMs = std::max(b.passSleepMs + b.pauseMs, b.ackLineMs + b.recordLineMs);
  b.recordsPerSecond = 1000.0 / b.perRecordMs;
  b.pollCostMs = b.pauseMs;
  b.serialSumMs = b.passSleepMs + b.recordLineMs + b.ackLineMs + b.pauseMs;
  return b;
}

}  // namespace pbx::bench
