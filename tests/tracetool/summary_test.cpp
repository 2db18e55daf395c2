// SPDX-License-Identifier: Apache-2.0
// The summary of a noisy simulated day against the simulator's own counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "recorded_run.h"
#include "sim/lib/traffic.h"
#include "support/fake_platform.h"
#include "trace/lib/summary.h"

namespace pbx::test {
namespace {

using pbxtrace::Packet;

// An hour of hotel traffic on a line that cuts frames short and, unless told not to,
// flips bits.
Recording Noisy(double bitErrorRate, double dropRate, int minutes) {
  return RecordRun(NoisyTraffic({7, 0.03, bitErrorRate, dropRate}, 11, 60, minutes));
}

std::uint64_t Total(const std::map<std::string, std::uint64_t>& counts) {
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0},
                         [](std::uint64_t n, const auto& c) { return n + c.second; });
}

std::uint64_t Received(const pbxsim::Stats& st, std::uint8_t type) {
  return st.framesReceived[type];
}

TEST(Summary, ANoisyDay_AgreesWithTheSimulatorsCounts) {
  const Recording rec = Noisy(2e-4, 1e-4, 24 * 60);
  const std::vector<Packet> packets = rec.Packets();
  const pbxtrace::Summary s = pbxtrace::Summarise(packets, "day", 0);
  const pbxsim::Stats& st = rec.stats;
  ASSERT_GT(rec.faults.framesCut, 50u);
  ASSERT_GT(rec.faults.bitsFlipped, 50u);
  ASSERT_GT(rec.faults.bytesDropped, 50u);
  ASSERT_FALSE(rec.bytesLeftOnLine);

  // Every byte that came through the line (the lost ones did not) is in a received line.
  EXPECT_EQ(s.receivedBytes, st.bytesSent);
  // Every frame the driver wrote reached the exchange whole: the line is noisy one way.
  EXPECT_EQ(Total(s.transmitted),
            std::accumulate(st.framesReceived.begin(), st.framesReceived.end(), std::uint64_t{0}));
  EXPECT_EQ(s.linkStarts, Received(st, 0xD6));
  EXPECT_EQ(s.logins, Received(st, 0xFD));
  EXPECT_EQ(s.clockSettings, Received(st, 0x31));
  EXPECT_EQ(s.transmitted.at("collect request"), Received(st, 0x21));
  // Each whole record the driver acknowledged is one the exchange counted so.
  std::uint64_t acknowledged = 0;
  for (const Packet& p : packets)
    acknowledged += p.record && !pbxtrace::IsBad(p.verdict) && p.answer == "ACK" ? 1 : 0;
  EXPECT_EQ(acknowledged, st.recordsAcked);
  EXPECT_EQ(Total(s.records), st.recordsAcked);
  // Every fault the line made is a bad frame or lost in one; each is named.
  EXPECT_LE(s.BadFrameCount(),
            rec.faults.framesCut + rec.faults.bitsFlipped + rec.faults.bytesDropped);
  EXPECT_GE(s.BadFrameCount(), rec.faults.framesCut);
  EXPECT_EQ(s.unreadableLines, 0u);
  for (const Packet& p : packets) {
    if (pbxtrace::IsBad(p.verdict) && p.verdict != pbxtrace::Verdict::kNoise) {
      EXPECT_FALSE(p.detail.empty()) << p.file << ':' << p.line;
    }
  }
  // The driver answers every bad frame but a read cut short with ERR (and ends its run).
  EXPECT_EQ(s.errsSent, s.BadFrameCount() - s.badFrames.at("cut short"));
}

TEST(Summary, FramesCutShort_AreCountedOneForOne) {
  const Recording rec = Noisy(0.0, 0.0, 60);
  const pbxtrace::Summary s = pbxtrace::Summarise(rec.Packets(), "hour", 0);
  ASSERT_GT(rec.faults.framesCut, 50u);
  EXPECT_EQ(s.BadFrameCount(), rec.faults.framesCut);
  EXPECT_EQ(s.badFrames.at("cut short"), rec.faults.framesCut);
  // The driver answers a read cut short with NACK once the frame was under way; the
  // exchange then sends the record again, and every record came through in the end.
  EXPECT_GT(s.nacksSent, 0u);
  EXPECT_LE(s.nacksSent, rec.faults.framesCut);
  EXPECT_EQ(Total(s.records), rec.stats.recordsAcked);
  EXPECT_EQ(rec.stats.recordsAcked, rec.stats.recordsSent - rec.stats.duplicateSends);
}

}  // namespace
}  // namespace pbx::test
