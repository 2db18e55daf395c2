// SPDX-License-Identifier: Apache-2.0
#include "request_queue.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pbx::host {
namespace {

constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

const NewRequest kWakeup{"64", "101", std::nullopt, "2030-05-17", "06:30"};
const NewRequest kClass{"63", "102", "3", std::nullopt, std::nullopt};

// An in-memory store, a queue over it and the driver's slot as Run creates it.
class RequestQueueTest : public testing::Test {
 protected:
  HostRequest EmptySlot() {
    HostRequest s;
    std::memset(&s, 0, sizeof s);
    return s;
  }

  // What the transmit step does after every GetNextRequest.
  std::int32_t Next() {
    const std::int32_t r = queue.Next(slot, kNow);
    slot.internalRequest = 0;
    return r;
  }

  std::string State(std::int64_t id) { return store.Request(id)->state; }

  Store store{":memory:"};
  RequestQueue queue{store};
  HostRequest slot = EmptySlot();
};

TEST_F(RequestQueueTest, Next_EmptyQueue_ReturnsNegativeAndLeavesTheSlot) {
  EXPECT_LT(Next(), 0);
  EXPECT_EQ(slot.awaitingReply, 0);
  EXPECT_STREQ(slot.code, "");
}

TEST_F(RequestQueueTest, Next_TwoPending_HandsOutTheOldestFilledAsTheDriverReadsIt) {
  const std::int64_t first = store.Queue(kWakeup, kNow);
  const std::int64_t second = store.Queue(kClass, kNow);

  ASSERT_EQ(Next(), 0);

  EXPECT_STREQ(slot.code, "64");
  EXPECT_STREQ(slot.extension, "101");
  EXPECT_EQ(slot.awaitingReply, 1);
  EXPECT_EQ(slot.retryCount, 0);
  EXPECT_EQ(IsoText(&slot.wakeupDate), "2030-05-17T00:00:00");
  EXPECT_EQ(IsoText(&slot.wakeupTime), "2030-05-17T06:30:00");
  EXPECT_EQ(SlotRowId(slot), first);
  EXPECT_EQ(State(first), kStateSent);
  EXPECT_EQ(store.Request(first)->sentAt, "2024-03-10T12:00:00");
  EXPECT_EQ(State(second), kStatePending);
}

TEST_F(RequestQueueTest, Next_AfterATimedOutRepeat_HandsBackTheSameCommandWithItsRepeatCount) {
  const std::int64_t first = store.Queue(kWakeup, kNow);
  const std::int64_t second = store.Queue(kClass, kNow);
  ASSERT_EQ(Next(), 0);
  // The driver counts three repeats, then asks again after the response timeout.
  for (int i = 0; i < 3; ++i) {
    ++slot.retryCount;
    queue.Retried(slot);
  }

  ASSERT_EQ(Next(), 0);

  EXPECT_STREQ(slot.code, "64");
  EXPECT_STREQ(slot.extension, "101");
  EXPECT_EQ(slot.awaitingReply, 1);
  EXPECT_EQ(slot.retryCount, 3);
  EXPECT_EQ(SlotRowId(slot), first);
  EXPECT_EQ(store.Request(first)->retries, 3);
  EXPECT_EQ(State(second), kStatePending);
}

TEST_F(RequestQueueTest, Done_AfterTheAnswer_FinishesTheRowAndFreesTheQueueForTheNext) {
  const std::int64_t first = store.Queue(kWakeup, kNow);
  store.Queue(kClass, kNow);
  ASSERT_EQ(Next(), 0);

  queue.Done(slot, kNow);

  const RequestRow row = *store.Request(first);
  EXPECT_EQ(row.state, kStateDone);
  EXPECT_EQ(row.resultCode, std::nullopt);
  EXPECT_EQ(row.finishedAt, "2024-03-10T12:00:00");
  ASSERT_EQ(Next(), 0);
  EXPECT_STREQ(slot.code, "63");
  EXPECT_STREQ(slot.classValue, "3");
  EXPECT_EQ(slot.retryCount, 0);
}

TEST_F(RequestQueueTest, FailedThenDone_EachResultCode_LeavesTheRowFailedWithIt) {
  for (const char* code : {"0001", "0002", "0003"}) {
    const std::int64_t id = store.Queue(kClass, kNow);
    ASSERT_EQ(Next(), 0);
    slot.retryCount = 4;

    queue.Failed(code, slot, kNow);
    queue.Done(slot, kNow);

    const RequestRow row = *store.Request(id);
    EXPECT_EQ(row.state, kStateFailed) << code;
    EXPECT_EQ(row.resultCode, code);
    EXPECT_EQ(row.retries, 4);
    EXPECT_TRUE(row.finishedAt.has_value());
  }
}

TEST_F(RequestQueueTest, FailedAgain_PortStillDownAfterTheCommandEnded_RowStaysFailedQueueMovesOn) {
  const std::int64_t first = store.Queue(kWakeup, kNow);
  const std::int64_t second = store.Queue(kClass, kNow);
  ASSERT_EQ(Next(), 0);
  queue.Failed("0001", slot, kNow);
  queue.Done(slot, kNow);
  // The port could not be reopened: the same slot is failed once more.
  queue.Failed("0001", slot, kNow);
  queue.Done(slot, kNow);

  EXPECT_EQ(State(first), kStateFailed);
  EXPECT_EQ(store.Request(first)->resultCode, "0001");
  ASSERT_EQ(Next(), 0);
  EXPECT_EQ(SlotRowId(slot), second);
}

TEST_F(RequestQueueTest, BeginRun_CommandLeftInTheSlot_IsQueuedAgainAndSentFirst) {
  const std::int64_t first = store.Queue(kWakeup, kNow);
  store.Queue(kClass, kNow);
  ASSERT_EQ(Next(), 0);
  slot.retryCount = 2;

  // The run ended with the command still waiting; the next run has a fresh slot.
  queue.BeginRun();
  slot = EmptySlot();

  EXPECT_EQ(State(first), kStatePending);
  ASSERT_EQ(Next(), 0);
  EXPECT_EQ(SlotRowId(slot), first);
  EXPECT_EQ(slot.retryCount, 0);
}

TEST_F(RequestQueueTest, FillSlot_CancelAndPlainCommands_CarryTheirFields) {
  RequestRow cancel;
  cancel.id = 7;
  cancel.request = {"65", "305", std::nullopt, "2024-03-11", std::nullopt};
  FillSlot(cancel, slot);
  EXPECT_STREQ(slot.code, "65");
  EXPECT_EQ(IsoText(&slot.wakeupDate), "2024-03-11T00:00:00");
  EXPECT_EQ(SlotRowId(slot), 7);

  RequestRow close;
  close.id = (std::int64_t{1} << 33) + 5;  // ids beyond 32 bits survive the two spare fields
  close.request = {"74", "215", std::nullopt, std::nullopt, std::nullopt};
  FillSlot(close, slot);
  EXPECT_STREQ(slot.code, "74");
  EXPECT_STREQ(slot.extension, "215");
  EXPECT_STREQ(slot.classValue, "");
  EXPECT_EQ(slot.wakeupDate.status, PBX_DATETIME_INVALID);
  EXPECT_EQ(SlotRowId(slot), close.id);
}

}  // namespace
}  // namespace pbx::host
