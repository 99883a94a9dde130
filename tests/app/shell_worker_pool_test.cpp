// The task pool: grows while tasks block, never past its ceiling, and shrinks back once idle.
#include "app/shell/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/wait.hpp"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, BlockingTasksQueueBeyondTheCeilingAndIdleThreadsRetire) {
  app::WorkerPoolLimits limits;
  limits.min_threads = 2;
  limits.max_threads = 16;
  limits.idle_retire = 50ms;
  app::WorkerPool pool(limits);

  constexpr int kTasks = 1000;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int running = 0;
  int most = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.post([&] {
      std::unique_lock lock(m);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      --running;
      ++done;
    });
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running == 16; }));
  }
  EXPECT_EQ(pool.thread_count(), 16u);
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return done == kTasks; }, 30s));
  EXPECT_EQ(most, 16);
  // Idle threads above the floor leave; a new task still runs.
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 2u; }, 20s));
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace kolv::test
