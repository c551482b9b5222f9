// The backlog's back-off, the one policy of WaitStrategy that no process
// test can see without timing it: the waits while a backlog makes no way.
#include "platform/transport/wait_strategy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BackOffTest, DoublesUpToItsLastWaitAndStartsAgainOnceABacklogMoved) {
  BackOff backOff;
  std::vector<int> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(backOff.NextMs());
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
  backOff.Reset();
  EXPECT_EQ(backOff.NextMs(), BackOff::FirstMs);
  EXPECT_EQ(backOff.NextMs(), 2 * BackOff::FirstMs);
}

}  // namespace
