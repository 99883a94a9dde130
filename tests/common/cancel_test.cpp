#include "common/cancel.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kolv {
using namespace std::chrono_literals;

TEST(CancellationToken, CancelWakesWaitAndRunsCallbacksOnce) {
  CancellationToken t;
  std::atomic<int> calls = 0;
  t.on_cancel([&] { ++calls; });
  std::thread th([&] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
    t.cancel();
  });
  EXPECT_TRUE(t.wait_for(10s));
  th.join();
  EXPECT_EQ(calls, 1);
  // A callback registered after the fact runs at once.
  t.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken a = parent.child();
  CancellationToken b = parent.child();
  a.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  CancellationToken grandchild = b.child();
  parent.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancellationToken, RemovedCallbackDoesNotRunAndTimedWaitExpires) {
  CancellationToken t;
  bool ran = false;
  {
    CancelCallbackGuard g(t, [&] { ran = true; });
  }
  EXPECT_FALSE(t.wait_for(5ms));
  t.cancel();
  EXPECT_FALSE(ran);
}

}  // namespace kolv
