// SPDX-License-Identifier: Apache-2.0
#include "link/message.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace pbx {
namespace {

class MessageTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  static MessagePtr Make(std::uint8_t type, std::vector<std::uint8_t> data) {
    return MessagePtr(NewMessage(type, data));
  }
};

TEST_F(MessageTest, Compare_LooksAtDataOnly) {
  const auto a = Make(0x01, {1, 2, 3});
  struct Case {
    const char* name;
    MessagePtr other;
    int expected;
  };
  Case cases[] = {
      {"same data, other type", Make(0x69, {1, 2, 3}), 0},
      {"shorter", Make(0x01, {1, 2}), -1},
      {"smaller byte", Make(0x01, {1, 2, 2}), 1},
      {"larger byte", Make(0x01, {1, 2, 0xF0}), -1},
      {"no data", Make(0x01, {}), -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompareMessages(a.get(), c.other.get()), c.expected) << c.name;
  EXPECT_EQ(CompareMessages(a.get(), nullptr), -1);
  EXPECT_EQ(CompareMessages(nullptr, a.get()), -1);
  const auto empty = Make(0xE5, {});
  EXPECT_EQ(CompareMessages(empty.get(), Make(0xE5, {}).get()), -1);
}

TEST_F(MessageTest, Copy_IsSeparatelyOwned) {
  const auto a = Make(0x49, {9, 8});
  const MessagePtr copy(CopyMessage(a.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->data, a->data);
  EXPECT_EQ(copy->type, 0x49);
  EXPECT_EQ(CompareMessages(a.get(), copy.get()), 0);
  EXPECT_EQ(MessagePtr(CopyMessage(Make(0xE5, {}).get()))->data, nullptr);
  EXPECT_EQ(CopyMessage(nullptr), nullptr);
  FreeMessage(nullptr);
}

TEST_F(MessageTest, CopyWithoutMemory_GivesNullAndLeaksNothing) {
  const auto a = Make(0x49, {9, 8});
  for (int n : {1, 2}) {
    platform.allocFault.FailNth(n);
    EXPECT_EQ(CopyMessage(a.get()), nullptr);
    EXPECT_EQ(platform.liveBlocks, 2);  // a's record and data only
  }
}

}  // namespace
}  // namespace pbx
