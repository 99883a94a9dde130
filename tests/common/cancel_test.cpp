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

// A removal that races with a cancel on another thread returns only once the callback has finished,
// so the callback never touches what its owner frees right after the removal.
TEST(CancellationToken, RemovalWaitsForACallbackThatIsRunning) {
  CancellationToken t;
  std::atomic<bool> entered = false, release = false, finished = false;
  CancellationToken::CallbackId id = t.on_cancel([&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::thread canceller([&] { t.cancel(); });
  while (!entered) std::this_thread::sleep_for(1ms);
  std::atomic<bool> finished_when_removed = false;
  std::thread remover([&] {
    t.remove_callback(id);
    finished_when_removed = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // give a wrong removal the chance to return early
  release = true;
  remover.join();
  canceller.join();
  EXPECT_TRUE(finished_when_removed);

  // A callback that removes itself (or its guard's owner doing so on the cancelling thread) does
  // not wait for itself.
  CancellationToken u;
  CancellationToken::CallbackId self = 0;
  std::atomic<int> calls = 0;
  self = u.on_cancel([&] {
    u.remove_callback(self);
    ++calls;
  });
  u.on_cancel([&] { ++calls; });
  u.cancel();
  EXPECT_EQ(calls, 2);
}

}  // namespace kolv
