// SPDX-License-Identifier: Apache-2.0
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace pbx::common {
namespace {

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A pipe's two ends: the read end held by the owner under test, the write end
// here, so that each case can see whether the owner closed its end.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~Pipe() {
    if (IsOpen(ends[1])) ::close(ends[1]);
  }
};

TEST(UniqueFd, ClosesWhatItHoldsWhenItGoes_AndNothingItGaveUp) {
  Pipe kept;
  Pipe given;
  {
    UniqueFd owner(kept.ends[0]);
    UniqueFd other(given.ends[0]);
    EXPECT_EQ(other.Release(), given.ends[0]);
    EXPECT_FALSE(other.valid());
  }
  EXPECT_FALSE(IsOpen(kept.ends[0]));
  EXPECT_TRUE(IsOpen(given.ends[0]));
  ::close(given.ends[0]);
}

TEST(UniqueFd, AMoveHandsTheDescriptorOverAndClosesWhatTheTargetHeld) {
  Pipe first;
  Pipe second;
  UniqueFd a(first.ends[0]);
  UniqueFd b(second.ends[0]);
  b = std::move(a);
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): its state after a move is the point
  EXPECT_EQ(b.get(), first.ends[0]);
  EXPECT_FALSE(IsOpen(second.ends[0]));
  EXPECT_TRUE(IsOpen(first.ends[0]));
  UniqueFd c(std::move(b));
  EXPECT_EQ(c.get(), first.ends[0]);
  EXPECT_TRUE(IsOpen(first.ends[0]));
}

TEST(UniqueFd, ResetToItsOwnDescriptorOrAMoveToItselfKeepsItOpen) {
  Pipe p;
  UniqueFd owner(p.ends[0]);
  owner.Reset(p.ends[0]);
  EXPECT_TRUE(IsOpen(p.ends[0]));
  UniqueFd& same = owner;
  owner = std::move(same);
  EXPECT_EQ(owner.get(), p.ends[0]);
  EXPECT_TRUE(IsOpen(p.ends[0]));
  owner.Reset();
  EXPECT_FALSE(IsOpen(p.ends[0]));
  EXPECT_FALSE(owner.valid());
}

}  // namespace
}  // namespace pbx::common
