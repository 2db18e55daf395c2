// SPDX-License-Identifier: Apache-2.0
// The most call records per second the protocol allows while the driver drains a
// backlog, worked out from the frame sizes, the line speed and the driver's waits.
//
// Every record the driver reads takes one pass of the main loop: the 10 ms sleep
// at the top of the pass, the frame read (already waiting in the host's buffer),
// the ACK written and the 100 ms pause after it. The exchange sends the next
// record as soon as the ACK has reached it, so the ACK and the next record cross
// the line while the driver pauses and sleeps: a pass costs the longer of the two,
// the driver's 110 ms or the line's ACK + record time.
//
// Nothing else goes out while the records stream in: the idle poll (the collect
// request) is held back in a pass whose pass before received a record, so no poll
// crosses a record and the exchange sends no record twice. The drain starts with
// one poll and the first pass after the last record polls again; between the two,
// one pass per record.
#pragma once

namespace pbx::bench {

struct LineBound {
  int baud = 0;
  double byteMs = 0;          // 8N1: 10 bit times
  double passSleepMs = 10;    // top of every pass
  double pauseMs = 100;       // after every packet written
  int recordFrameBytes = 66;  // 16 + 50 data bytes
  int ackFrameBytes = 16;     // ACK, no data
  double recordLineMs = 0;
  double ackLineMs = 0;
  double perRecordMs = 0;       // max(pass sleep + pause, ACK + record on the line)
  double recordsPerSecond = 0;  // 1000 / perRecordMs
  // What a poll written costs when one does go out: its pause (its line time
  // overlaps the pause). None is expected while draining; the line programs count
  // them, so one that comes back shows.
  double pollCostMs = 0;
  double serialSumMs = 0;  // the four per-record terms added up, for comparison
};

LineBound ComputeLineBound(int baud);

}  // namespace pbx::bench
