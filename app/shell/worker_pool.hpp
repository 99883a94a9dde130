#pragma once
// The threads that run the commands the page sends as tasks, so a slow one (a network query, an
// outside program) never blocks the window. Tasks never wait for each other: when every thread is
// busy (a long tool install, site queries waiting for it), a new thread joins the pool.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kolv::app {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 4);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on an idle thread of the pool, or on a new one when none is idle. An exception it
  // throws is swallowed.
  void post(std::function<void()> job);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::size_t busy_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace kolv::app
