// The most call records per second the protocol allows while the driver drains a
// backlog, worked out from the frame sizes, the line speed and the driver's waits.
//
// Every frame the driver reads takes one pass of the main loop: the 10 ms sleep at
// the top of the pass, the frame read (already waiting in the host's buffer), the
// ACK written and the 100 ms pause after it. The exchange sends the next record as
// soon as the ACK has reached it, so the ACK and the next record cross the line
// while the driver pauses and sleeps: a pass costs the longer of the two, the
// driver's 110 ms or the line's ACK + record time.
//
// On top of that, once a second (the driver's clock counts whole seconds, so the
// first pass after each tick with the request slot empty) the driver polls with
// the collect request: one more frame written, one more 100 ms pause. That leaves
// (1000 - polls x 100) / pass frames read per second.
//
// The poll reaches the exchange after the next record has fully left it and
// before the driver has read it; the exchange takes that as its record being asked
// for again and sends it once more. The copy is a frame like any other (read,
// found equal to the record before it, acknowledged, paused), and its ACK makes
// the exchange send a new record too. So the line carries one frame a second more
// than the driver reads: while the backlog lasts the host's input buffer grows by
// a frame a second, and the frames read are records in the proportion in which
// they were sent, frames / (frames + copies). Over a whole drain, once every copy
// has been read as well, the records are the frames read less the copies.
#pragma once

namespace pbx::bench {

struct LineBound {
  int baud = 0;
  double byteMs = 0;          // 8N1: 10 bit times
  double passSleepMs = 10;    // top of every pass
  double pauseMs = 100;       // after every packet written
  int recordFrameBytes = 66;  // 16 + 50 data bytes
  int ackFrameBytes = 16;     // ACK, no data
  int pollFrameBytes = 16;    // collect request 0x21, no data
  double recordLineMs = 0;
  double ackLineMs = 0;
  double pollLineMs = 0;
  double perFrameMs = 0;                  // max(pass sleep + pause, ACK + record on the line)
  double pollsPerSecond = 1;              // one collect request per whole second
  double pollCostMs = 0;                  // its pause (its line time overlaps the pause)
  bool copyPerPoll = false;               // the record is fully out before the poll arrives
  double copiesPerSecond = 0;             // sent by the exchange
  double framesPerSecond = 0;             // read by the driver
  double recordsPerSecond = 0;            // while draining: frames x frames / (frames + copies)
  double recordsPerSecondWholeDrain = 0;  // frames - copies
  double serialSumMs = 0;                 // the four per-record terms added up, for comparison
};

LineBound ComputeLineBound(int baud);

}  // namespace pbx::bench
