// SPDX-License-Identifier: Apache-2.0
#include "host/link/request_queue.h"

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

TEST_F(RequestQueueTest, FailedThenDone_EachResultCode_LeavesTheRowFinishedWithIt) {
  for (const char* code : {"0001", "0002", "0003"}) {
    const std::int64_t id = store.Queue(kClass, kNow);
    ASSERT_EQ(Next(), 0);
    slot.retryCount = 4;

    queue.Failed(code, slot, kNow);
    queue.Done(slot, kNow);

    const RequestRow row = *store.Request(id);
    // No answer (nothing said of its sendings): it may have been applied.
    EXPECT_EQ(row.state, code == std::string_view("0001") ? kStateUnconfirmed : kStateFailed)
        << code;
    EXPECT_EQ(row.resultCode, code);
    EXPECT_EQ(row.retries, 4);
    EXPECT_TRUE(row.finishedAt.has_value());
  }
}

TEST_F(RequestQueueTest,
       FailedAgain_PortStillDownAfterTheCommandEnded_RowStaysAsItWasQueueMovesOn) {
  const std::int64_t first = store.Queue(kWakeup, kNow);
  const std::int64_t second = store.Queue(kClass, kNow);
  ASSERT_EQ(Next(), 0);
  queue.Failed("0001", slot, kNow);
  queue.Done(slot, kNow);
  // The port could not be reopened: the same slot is failed once more.
  queue.Failed("0001", slot, kNow);
  queue.Done(slot, kNow);

  EXPECT_EQ(State(first), kStateUnconfirmed);
  EXPECT_EQ(store.Request(first)->resultCode, "0001");
  ASSERT_EQ(Next(), 0);
  EXPECT_EQ(SlotRowId(slot), second);
}

// A run that ends while a command waits: sent, the exchange may have applied it (a
// clear-meter sent twice would clear the pulses of the calls between); never
// written, it simply goes again.
TEST_F(RequestQueueTest, BeginRun_CommandLeftInTheSlot_UnconfirmedWhenItWentOutElsePendingAgain) {
  const std::int64_t first = store.Queue(kWakeup, kNow);
  const std::int64_t second = store.Queue(kClass, kNow);
  ASSERT_EQ(Next(), 0);
  queue.NoteSent();
  slot.retryCount = 2;
  queue.BeginRun(kNow);
  slot = EmptySlot();
  EXPECT_EQ(State(first), kStateUnconfirmed);

  ASSERT_EQ(Next(), 0);
  EXPECT_EQ(SlotRowId(slot), second);
  queue.BeginRun(kNow);  // ended before the driver wrote it
  slot = EmptySlot();
  EXPECT_EQ(State(second), kStatePending);
  ASSERT_EQ(Next(), 0);
  EXPECT_EQ(SlotRowId(slot), second);
  EXPECT_EQ(slot.retryCount, 0);
}

// A process that ended (killed, or its update of the row failed) leaves a row
// sent: the next process's first run settles it as unconfirmed.
TEST_F(RequestQueueTest, BeginRun_ARowAnEarlierProcessLeftSent_IsUnconfirmedNotSentAgain) {
  const std::int64_t left = store.Queue(kWakeup, kNow);
  ASSERT_TRUE(store.TakeOldestPending(kNow));
  RequestQueue next(store);
  next.BeginRun(kNow);
  EXPECT_EQ(State(left), kStateUnconfirmed);
  HostRequest fresh = EmptySlot();
  EXPECT_EQ(next.Next(fresh, kNow), -1);
}

// 0001 after the repeats: failed only when the exchange NACKed every sending;
// a sending that went unanswered may have been applied.
TEST_F(RequestQueueTest, Failed_RepeatsRunOut_UnconfirmedUnlessEverySendingWasNacked) {
  struct Case {
    const char* name;
    int sendings;
    int nacks;
    const char* code;
    std::string_view state;
  };
  const Case cases[] = {
      {"no answer at all", 3, 0, PBX_RESULT_NO_ANSWER, kStateUnconfirmed},
      {"NACKs, the last unanswered", 3, 2, PBX_RESULT_NO_ANSWER, kStateUnconfirmed},
      {"every sending NACKed", 3, 3, PBX_RESULT_NO_ANSWER, kStateFailed},
      {"ERR", 1, 0, PBX_RESULT_REFUSED, kStateFailed},
      {"unknown code, never sent", 0, 0, PBX_RESULT_UNKNOWN_CODE, kStateFailed},
  };
  for (const Case& c : cases) {
    const std::int64_t id = store.Queue(kWakeup, kNow);
    slot = EmptySlot();
    ASSERT_EQ(Next(), 0) << c.name;
    for (int i = 0; i < c.sendings; ++i)
      queue.NoteSent();
    for (int i = 0; i < c.nacks; ++i)
      queue.NoteNack();
    queue.Failed(c.code, slot, kNow);
    queue.Done(slot, kNow);
    EXPECT_EQ(State(id), c.state) << c.name;
    EXPECT_EQ(store.Request(id)->resultCode, std::optional<std::string>(c.code)) << c.name;
  }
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
