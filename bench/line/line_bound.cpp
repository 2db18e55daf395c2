#include "line/line_bound.h"

#include <algorithm>

namespace pbx::bench {

LineBound ComputeLineBound(int baud) {
  LineBound b;
  b.baud = baud;
  b.byteMs = 10.0 * 1000.0 / baud;
  b.recordLineMs = b.recordFrameBytes * b.byteMs;
  b.ackLineMs = b.ackFrameBytes * b.byteMs;
  b.pollLineMs = b.pollFrameBytes * b.byteMs;
  b.perFrameMs = std::max(b.passSleepMs + b.pauseMs, b.ackLineMs + b.recordLineMs);
  b.pollCostMs = b.pauseMs;
  // The poll leaves the driver a pass sleep and a pause after the ACK and needs its
  // own line time to arrive; by then the ACK and the next record have crossed.
  b.copyPerPoll = b.ackLineMs + b.recordLineMs <= b.passSleepMs + b.pauseMs + b.pollLineMs;
  b.copiesPerSecond = b.copyPerPoll ? b.pollsPerSecond : 0.0;
  b.framesPerSecond = (1000.0 - b.pollsPerSecond * b.pollCostMs) / b.perFrameMs;
  b.recordsPerSecond =
      b.framesPerSecond * b.framesPerSecond / (b.framesPerSecond + b.copiesPerSecond);
  b.recordsPerSecondWholeDrain = b.framesPerSecond - b.copiesPerSecond;
  b.serialSumMs = b.passSleepMs + b.recordLineMs + b.ackLineMs + b.pauseMs;
  return b;
}

}  // namespace pbx::bench
