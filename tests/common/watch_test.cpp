/*
 * Checks how a watch channel hands state from sender to receiver: updates merge into one value,
 * and an empty result means a timeout or a departed sender.
 */
#include "common/watch.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kolv {

struct Pair {
  int a = 0;
  int b = 0;
};

TEST(Watch, UpdatesBetweenLooksMerge) {
  auto [tx, rx] = make_watch(Pair{});
  tx.update([](Pair& p) { p.a = 1; });
  tx.update([](Pair& p) { p.b = 2; });
  auto seen = rx.changed();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->a, 1);
  EXPECT_EQ(seen->b, 2);
  bool timed_out = false;
  // The look above took both updates and tx is still alive, so only the timeout can end this wait.
  EXPECT_FALSE(rx.changed_for(std::chrono::milliseconds(5), &timed_out));
  EXPECT_TRUE(timed_out);
}

TEST(Watch, SenderGoneBeforeAnyUpdateHandsNothingOn) {
  auto [tx, rx] = make_watch(Pair{});
  std::thread th([s = std::move(tx)]() mutable { s.close(); });
  EXPECT_FALSE(rx.changed());
  th.join();
}

TEST(Watch, LastUpdateIsSeenAfterTheSenderWent) {
  auto [tx, rx] = make_watch(Pair{});
  {
    // Moved into the block so that the sender is destroyed with 7 still unseen.
    auto s = std::move(tx);
    s.update([](Pair& p) { p.a = 7; });
  }
  auto seen = rx.changed();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->a, 7);
  EXPECT_FALSE(rx.changed());
}

}  // namespace kolv
