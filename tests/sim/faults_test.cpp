// SPDX-License-Identifier: Apache-2.0
#include "sim/lib/faults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "exchange_fixture.h"
#include "sim/lib/exchange.h"

namespace pbxsim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Bytes SomeBytes() {
  Bytes bytes;
  for (int i = 0; i < 4096; ++i)
    bytes.push_back(static_cast<uint8_t>(i * 37));
  return bytes;
}

FaultProfile Noisy(uint32_t seed) {
  FaultProfile profile;
  profile.seed = seed;
  profile.bitErrorRate = 0.001;
  profile.dropRate = 0.01;
  profile.extraRate = 0.01;
  profile.cutFrameRate = 0.2;
  return profile;
}

TEST(SimFaults, Injector_DefaultProfile_ChangesNothing) {
  FaultInjector injector{FaultProfile{}};
  const Bytes bytes = SomeBytes();
  EXPECT_EQ(injector.Outgoing(bytes), bytes);
  EXPECT_EQ(injector.Incoming(bytes), bytes);
  EXPECT_FALSE(injector.DrawSilence());
  EXPECT_FALSE(injector.DrawRestart());
}

TEST(SimFaults, Injector_SameSeed_SameFaults) {
  FaultInjector first{Noisy(5)};
  FaultInjector second{Noisy(5)};
  FaultInjector other{Noisy(6)};
  const Bytes bytes = SomeBytes();
  const Bytes damaged = first.Outgoing(bytes);
  EXPECT_EQ(second.Outgoing(bytes), damaged);
  EXPECT_NE(other.Outgoing(bytes), damaged);
  EXPECT_NE(damaged, bytes);
  EXPECT_EQ(first.stats().bitsFlipped, second.stats().bitsFlipped);
  EXPECT_EQ(first.stats().bytesDropped, second.stats().bytesDropped);
  EXPECT_EQ(first.stats().bytesAdded, second.stats().bytesAdded);
}

TEST(SimFaults, Injector_EachFaultAlone_DoesOnlyWhatItSays) {
  const Bytes bytes = SomeBytes();
  {
    FaultProfile profile;
    profile.bitErrorRate = 0.01;
    FaultInjector injector{profile};
    const Bytes out = injector.Outgoing(bytes);
    ASSERT_EQ(out.size(), bytes.size());
    size_t changed = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t diff = static_cast<uint8_t>(out[i] ^ bytes[i]);
      if (diff != 0) ++changed;
      EXPECT_TRUE(diff == 0 || (diff & (diff - 1)) == 0) << "one bit per byte at most";
    }
    EXPECT_EQ(changed, injector.stats().bitsFlipped);
    EXPECT_GT(changed, 0u);
  }
  {
    FaultProfile profile;
    profile.dropRate = 0.1;
    FaultInjector injector{profile};
    const size_t size = injector.Outgoing(bytes).size();
    EXPECT_EQ(size, bytes.size() - injector.stats().bytesDropped);
    EXPECT_LT(size, bytes.size());
  }
  {
    FaultProfile profile;
    profile.extraRate = 0.1;
    FaultInjector injector{profile};
    const size_t size = injector.Outgoing(bytes).size();
    EXPECT_EQ(size, bytes.size() + injector.stats().bytesAdded);
    EXPECT_GT(size, bytes.size());
  }
  {
    FaultProfile profile;
    profile.cutFrameRate = 1.0;
    FaultInjector injector{profile};
    for (int i = 0; i < 50; ++i) {
      const Bytes out = injector.Outgoing(bytes);
      EXPECT_GE(out.size(), 1u);
      EXPECT_LT(out.size(), bytes.size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));
    }
    EXPECT_EQ(injector.stats().framesCut, 50u);
  }
}

TEST(SimFaults, Injector_ReceivedBytes_DamagedOnlyWhenAsked) {
  FaultProfile profile = Noisy(3);
  const Bytes bytes = SomeBytes();
  FaultInjector outgoingOnly{profile};
  EXPECT_EQ(outgoingOnly.Incoming(bytes), bytes);
  profile.applyToReceived = true;
  FaultInjector both{profile};
  EXPECT_NE(both.Incoming(bytes), bytes);
}

// The byte stream an exchange with the profile puts on the line for a fixed exchange
// of packets.
Bytes LineBytes(const FaultProfile& profile) {
  Bench bench;
  bench.config.faults = profile;
  bench.Pbx().SendNow(type::kLetterUpperI, {});
  for (int minute = 0; minute < 40; ++minute)
    bench.Pbx().SendNow(type::kCallRecord, SomeCall(minute).data);
  Bytes line;
  while (std::optional<uint8_t> byte = bench.Pbx().ReadByte())
    line.push_back(*byte);
  return line;
}

TEST(SimFaults, Exchange_SameSeed_SameLineBytes) {
  const Bytes clean = LineBytes(FaultProfile{});
  const Bytes damaged = LineBytes(Noisy(9));
  EXPECT_EQ(LineBytes(Noisy(9)), damaged);
  EXPECT_NE(LineBytes(Noisy(10)), damaged);
  EXPECT_NE(damaged, clean);
  EXPECT_EQ(clean.size(), 16u + 40u * 66u);
}

TEST(SimFaults, Exchange_RestartRateOne_FirstFrameWhileUpRestartsIt) {
  Bench bench;
  bench.config.faults.restartRate = 1.0;
  bench.StartLink();
  EXPECT_THAT(bench.ReadTypes(), ElementsAre(type::kAck));
  bench.Pbx().Hold(SomeCall(1));
  bench.Write(type::kLogin, Bench::Password(kPassword));
  EXPECT_THAT(bench.ReadTypes(), IsEmpty());
  EXPECT_FALSE(bench.Pbx().linkUp());
  EXPECT_EQ(bench.Pbx().stats().restarts, 1u);
  EXPECT_EQ(bench.Pbx().held().size(), 1u);
}

TEST(SimFaults, Exchange_SilenceRateOne_SilentForConfiguredTime) {
  Bench bench;
  bench.config.faults.silenceRate = 1.0;
  bench.config.faults.silenceMs = 2000;
  bench.StartLink();
  bench.ReadFrames();
  bench.Write(type::kLogin, Bench::Password(kPassword));
  EXPECT_TRUE(bench.Pbx().silent());
  bench.Advance(1999);
  EXPECT_TRUE(bench.Pbx().silent());
  bench.Advance(1);
  EXPECT_FALSE(bench.Pbx().silent());
  EXPECT_FALSE(bench.Pbx().loggedIn());
  EXPECT_EQ(bench.Pbx().stats().silences, 1u);
}

TEST(SimFaults, Exchange_LostAnswerRateOne_RecordStaysAndComesAgain) {
  Bench bench;
  bench.config.faults.lostAnswerRate = 1.0;
  std::vector<uint64_t> told;
  bench.config.onAcked = [&](const Record& r) { told.push_back(r.id); };
  bench.Connect();
  const uint64_t id = bench.Pbx().Hold(SomeCall(1));
  bench.Write(type::kCollect);
  EXPECT_THAT(bench.ReadTypes(), ElementsAre(type::kCallRecord));
  bench.Write(type::kAck);
  EXPECT_EQ(bench.Pbx().held().size(), 1u);
  EXPECT_EQ(bench.Pbx().stats().acksReceived, 0u);
  bench.Advance(bench.config.answerTimeoutMs);
  EXPECT_THAT(bench.ReadTypes(), ElementsAre(type::kCallRecord));
  EXPECT_EQ(bench.Pbx().faultStats().answersLost, 1u);
  EXPECT_EQ(bench.Pbx().stats().duplicateSends, 1u);
  EXPECT_EQ(bench.Pbx().held().front().record.id, id);
  EXPECT_THAT(told, IsEmpty());
}

TEST(SimFaults, Exchange_AckArrives_OnAckedToldOfTheRecord) {
  Bench bench;
  std::vector<uint64_t> told;
  bench.config.onAcked = [&](const Record& r) { told.push_back(r.id); };
  bench.Connect();
  const uint64_t id = bench.Pbx().Hold(SomeCall(1));
  bench.Write(type::kCollect);
  bench.ReadFrames();
  bench.Write(type::kAck);
  EXPECT_THAT(told, ElementsAre(id));
}

}  // namespace
}  // namespace pbxsim
