#pragma once
// The threads that run the commands the page sends as tasks, so a slow one (a network query, an
// outside program) never blocks the window. Tasks rarely wait for each other: when every thread is
// busy (a long tool install, site queries waiting for it), a new thread joins the pool, up to a
// ceiling; beyond it tasks queue. Threads above the floor that stay idle leave again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kolv::app {

struct WorkerPoolLimits {
  std::size_t min_threads = 4;   // kept for the life of the pool
  std::size_t max_threads = 16;  // never more at once; further tasks wait in the queue
  std::chrono::milliseconds idle_retire{30'000};  // a thread above the floor idle this long ends
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolLimits limits = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on an idle thread of the pool, on a new one when none is idle and the ceiling
  // allows, else as soon as a thread is free. An exception it throws is swallowed.
  void post(std::function<void()> job);

  // Threads that exist now (running a job or idle).
  std::size_t thread_count();

 private:
  void run();
  void spawn();         // under mutex_
  void join_retired();  // under mutex_

  const WorkerPoolLimits limits_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::size_t busy_ = 0;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;  // ended threads not yet joined
};

}  // namespace kolv::app
