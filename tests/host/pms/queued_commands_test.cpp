// SPDX-License-Identifier: Apache-2.0
#include "host/pms/queued_commands.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace pbx::host {
namespace {

constexpr CivilTime kNow{2024, 3, 10, 15, 0, 0};

TEST(RequestOf, EachCommandAsTheQueueTakesIt) {
  const pms::DateTime at{2024, 3, 11, 6, 30, 0};
  struct Case {
    pms::ExchangeCommand command;
    NewRequest request;
  };
  const Case cases[] = {
      {{"63", "101", "3", std::nullopt}, {"63", "101", "3", std::nullopt, std::nullopt}},
      {{"74", "101", "", std::nullopt}, {"74", "101", std::nullopt, std::nullopt, std::nullopt}},
      {{"75", "101", "", std::nullopt}, {"75", "101", std::nullopt, std::nullopt, std::nullopt}},
      {{"64", "205", "", at}, {"64", "205", std::nullopt, "2024-03-11", "06:30"}},
      {{"65", "205", "", at}, {"65", "205", std::nullopt, "2024-03-11", std::nullopt}},
  };
  for (const Case& c : cases) {
    const NewRequest got = RequestOf(c.command);
    EXPECT_EQ(got.code, c.request.code);
    EXPECT_EQ(got.extension, c.request.extension);
    EXPECT_EQ(got.classValue, c.request.classValue) << c.command.code;
    EXPECT_EQ(got.wakeupDate, c.request.wakeupDate) << c.command.code;
    EXPECT_EQ(got.wakeupTime, c.request.wakeupTime) << c.command.code;
  }
}

// Done is applied; failed and unconfirmed are not, as far as the PMS is told; a
// command still pending or sent is not finished; each end is reported once. The
// ends are written by the exchange's link, on its own connection.
TEST(QueuedCommands, Finished_ReportsEachEndOnceWithWhetherItWasApplied) {
  test::TempDir dir;
  Store pmsThread(dir.File("host.db"));
  Store store(dir.File("host.db"));
  QueuedCommands commands(pmsThread, [] { return kNow; });
  const std::int64_t done = commands.Queue({"75", "101", "", std::nullopt});
  const std::int64_t failed = commands.Queue({"74", "101", "", std::nullopt});
  const std::int64_t unconfirmed = commands.Queue({"63", "102", "3", std::nullopt});
  const std::int64_t waiting = commands.Queue({"75", "102", "", std::nullopt});
  EXPECT_NE(done, 0);
  EXPECT_TRUE(commands.Finished().empty());
  for (std::int64_t id : {done, failed, unconfirmed}) {
    ASSERT_EQ(store.TakeOldestPending(kNow)->id, id);
  }
  store.MarkDone(done, kNow);
  store.MarkFailed(failed, "0002", kNow);
  store.MarkUnconfirmed(unconfirmed, "0001", kNow);
  const std::vector<std::pair<std::int64_t, bool>> expected = {
      {done, true}, {failed, false}, {unconfirmed, false}};
  EXPECT_EQ(commands.Finished(), expected);
  EXPECT_TRUE(commands.Finished().empty());
  EXPECT_EQ(commands.open(), 1u);
  (void)waiting;
}

// A wake-up's command queued before a restart, settled unconfirmed by the next
// run (no RequestFailed for it), still reaches the engine.
TEST(QueuedCommands, Watch_ACommandOfAnEarlierProcess) {
  test::TempDir dir;
  Store store(dir.File("host.db"));
  const std::int64_t id = store.Queue({"64", "101", std::nullopt, "2024-03-11", "06:30"}, kNow);
  ASSERT_TRUE(store.TakeOldestPending(kNow));
  EXPECT_EQ(store.SettleSent(kNow), 1);
  QueuedCommands commands(store, [] { return kNow; });
  commands.Watch(id);
  const std::vector<std::pair<std::int64_t, bool>> expected = {{id, false}};
  EXPECT_EQ(commands.Finished(), expected);
}

}  // namespace
}  // namespace pbx::host
