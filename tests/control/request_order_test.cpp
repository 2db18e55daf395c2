// SPDX-License-Identifier: Apache-2.0
// The order of the request callbacks that the host can rely on, over whole
// passes of sending and receiving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "control_fixture.h"
#include "core/ole_datetime.h"

namespace pbx {
namespace {

using ::testing::ElementsAreArray;

class RequestOrderTest : public test::ControlTest {
 protected:
  void DeliverCommand(const std::string& code, int retryCount = 0, int awaiting = 1) {
    host.Deliver([=](HostRequest& s) {
      HostCommand(s, code, "101");
      s.retryCount = retryCount;
      s.awaitingReply = awaiting;
      s.wakeupTime = MakeDateTime(2026, 12, 23, 6, 30, 0);
    });
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(Pass(), kGoOn);
  }
};

struct Scenario {
  const char* name;
  std::function<void()> setUp;
  int passes;
  std::vector<std::string> calls;
};

TEST_F(RequestOrderTest, RequestFailed_InEveryScenario_IsFollowedByRequestDone) {
  const Scenario kScenarios[] = {
      {"answered with ERR",
       [this] {
         DeliverCommand("74");
         Answer(0xEB);
       },
       1,
       {"GetNextRequest", "RequestFailed 0002", "RequestDone"}},
      {"repeats exhausted on a silent line",
       [this] { DeliverCommand("74"); },
       4,
       {"GetNextRequest", "RequestRetried", "RequestRetried", "RequestRetried",
        "RequestFailed 0001", "RequestDone"}},
      {"NACK on the last repeat",
       [this] {
         DeliverCommand("74", 3);
         Answer(0xD9);
       },
       1,
       {"GetNextRequest", "RequestFailed 0001", "RequestDone"}},
      {"port stays closed twice",
       [this] {
         DeliverCommand("74");
         host.openPortResults = {-1, -1};
       },
       6,
       {"GetNextRequest", "RequestRetried", "RequestRetried", "RequestRetried",
        "RequestFailed 0001", "RequestDone", "RequestFailed 0001", "RequestDone",
        "RequestFailed 0001", "RequestDone"}},
      {"unknown code",
       [this] { DeliverCommand("99"); },
       1,
       {"GetNextRequest", "RequestFailed 0003", "RequestDone"}},
      {"invalid wake-up time",
       [this] {
         host.Deliver([](HostRequest& r) {
           HostCommand(r, "64", "101");
           r.wakeupTime = kInvalidDateTime;
         });
       },
       1,
       {"GetNextRequest", "RequestFailed 0003", "RequestDone"}},
  };
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    Forget();
    slot = HostRequest{};
    host.block.maxRetries = 3;
    s.setUp();
    Passes(s.passes);
    const std::vector<std::string> calls = RequestCalls();
    EXPECT_THAT(calls, ElementsAreArray(s.calls));
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].rfind("RequestFailed", 0) != 0) continue;
      ASSERT_LT(i + 1, calls.size());
      EXPECT_EQ(calls[i + 1], "RequestDone");
    }
  }
}

TEST_F(RequestOrderTest, HostRequest_Answered_EndsWithRequestDoneAlone) {
  struct Case {
    const char* code;
    std::uint8_t answer;
  };
  constexpr Case kCases[] = {{"74", 0xE5}, {"63", 0xE5}, {"L_TOT_REC", 0xE5}, {"L_TOT_REC", 0x00}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    Forget();
    slot = HostRequest{};
    DeliverCommand(c.code);
    Answer(c.answer);
    Passes(2);  // the second pass finds the slot free and asks the host again
    EXPECT_THAT(RequestCalls(),
                ElementsAreArray({"GetNextRequest", "RequestDone", "GetNextRequest"}));
  }
}

TEST_F(RequestOrderTest, HostCollect_CompletedByARecord_GetsNeitherCallback) {
  DeliverCommand("L_TOT_REC");
  Answer(0x01, "10 1F FF");
  Passes(2);
  EXPECT_THAT(RequestCalls(), ElementsAreArray({"GetNextRequest", "GetNextRequest"}));
}

TEST_F(RequestOrderTest, HostRequest_NotAwaitingItsReply_IsNeverCompletedRepeatedOrFailed) {
  DeliverCommand("74", 0, /*awaiting=*/0);
  Answer(0xE5);
  Passes(3);
  EXPECT_THAT(Packets(), ElementsAreArray({"27: 10 1F FF"}));
  EXPECT_THAT(RequestCalls(),
              ElementsAreArray({"GetNextRequest", "GetNextRequest", "GetNextRequest"}));
}

}  // namespace
}  // namespace pbx
