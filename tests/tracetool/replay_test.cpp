// SPDX-License-Identifier: Apache-2.0
// A trace recorded in one run, played back against the driver: the same records
// posted and the same answers sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module/guarded_run.h"
#include "recorded_run.h"
#include "sim/lib/traffic.h"
#include "support/fake_host.h"
#include "support/fake_platform.h"
#include "trace/lib/replay.h"

namespace pbx::test {
namespace {

// The driver's answers (ACK, NACK, ERR) among its writes, in order.
std::vector<std::uint8_t> Answers(const std::vector<std::vector<std::uint8_t>>& written) {
  std::vector<std::uint8_t> answers;
  for (const auto& w : written) {
    if (w.size() < 16) continue;
    const std::uint8_t t = w[14];
    if (t == 0xE5 || t == 0xD9 || t == 0xEB) answers.push_back(t);
  }
  return answers;
}

struct Replayed {
  std::vector<std::string> posted;
  std::vector<std::vector<std::uint8_t>> written;
  pbxtrace::ReplayStats stats;
  bool done = false;
};

// The driver against the replayed trace, from the same start as the recording, with
// the host of the recording.
Replayed Replay(const Recording& rec, std::int64_t maxMs) {
  std::vector<pbxtrace::TraceLine> lines;
  for (const auto& [path, content] : rec.Traces()) {
    for (auto& l : pbxtrace::ParseTrace(content, path))
      lines.push_back(std::move(l));
  }
  pbxtrace::Replayer replay(pbxtrace::BuildReplay(lines), {});
  FakePlatform platform;
  platform.SetNow(2026, 12, 22, 12, 0, 0);
  platform.environment["PBX_HOST_PASSWORD"] = "HOTEL42";
  FakeHost host;
  host.readTimeoutMs = 200;
  host.Settings(5, 5, 1, 1);
  Replayed out;
  host.readByte = [&](std::uint8_t* byte) {
    if (const auto b = replay.ReadByte(platform.nowMs)) {
      *byte = *b;
      return PBX_IO_OK;
    }
    platform.Advance(host.readTimeoutMs);
    return 1;
  };
  host.writeBytes = [&](const std::uint8_t* bytes, std::int32_t count) {
    replay.OnWrite(std::span(bytes, static_cast<size_t>(count)), platform.nowMs);
    return PBX_IO_OK;
  };
  host.onCall = [&](const FakeHost::Call& call) {
    if (call.name.starts_with("Post")) out.posted.push_back(call.name + " " + call.args);
  };
  const std::int64_t start = platform.nowMs;
  // The driver's answer to the last line takes a moment after it was read.
  std::int64_t doneAt = 0;
  host.stop = [&] {
    if (replay.done() && doneAt == 0) doneAt = platform.nowMs;
    return (doneAt != 0 && platform.nowMs - doneAt > 2000) || platform.nowMs - start > maxMs;
  };
  while (!host.stop())
    GuardedRun(&host.block);
  out.written = host.written;
  out.stats = replay.stats();
  out.done = replay.done();
  return out;
}

TEST(Replay, ANoisyRun_ReplaysWithTheSameRecordsAndAnswers) {
  const Recording rec = RecordRun(NoisyTraffic({3, 0.03, 2e-4}, 5, 120, 20));
  ASSERT_GT(rec.faults.framesCut + rec.faults.bitsFlipped, 20u);
  ASSERT_GT(rec.posted.size(), 20u);

  const Replayed replayed = Replay(rec, 2 * 3600'000);
  EXPECT_TRUE(replayed.done);
  EXPECT_EQ(replayed.stats.stalls, 0u);
  EXPECT_EQ(replayed.posted, rec.posted);
  EXPECT_EQ(Answers(replayed.written), Answers(rec.written));
}

}  // namespace
}  // namespace pbx::test
