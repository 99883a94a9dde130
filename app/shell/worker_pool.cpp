#include "app/shell/worker_pool.hpp"

#include <algorithm>

namespace kolv::app {

WorkerPool::WorkerPool(WorkerPoolLimits limits) : limits_(limits) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < std::min(limits_.min_threads, std::max<std::size_t>(limits_.max_threads, 1)); ++i)
    spawn();
}

WorkerPool::~WorkerPool() {
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    retired.swap(retired_);
  }
  cv_.notify_all();
  for (auto& [id, t] : threads) t.join();
  for (auto& t : retired) t.join();
}

void WorkerPool::spawn() {
  std::thread t([this] { run(); });
  const auto id = t.get_id();
  threads_.emplace(id, std::move(t));
}

void WorkerPool::join_retired() {
  // A retired thread has handed itself over under the lock and touches nothing afterwards.
  for (auto& t : retired_) t.join();
  retired_.clear();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    join_retired();
    jobs_.push_back(std::move(job));
    if (busy_ + jobs_.size() > threads_.size() && threads_.size() < std::max<std::size_t>(limits_.max_threads, 1))
      spawn();
  }
  cv_.notify_one();
}

std::size_t WorkerPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      const bool woken = cv_.wait_for(lock, limits_.idle_retire, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_ && jobs_.empty()) return;
      if (!woken) {
        if (threads_.size() <= limits_.min_threads) continue;
        // Idle too long above the floor: hand this thread to the next post (or the destructor) to join.
        auto self = threads_.find(std::this_thread::get_id());
        if (self != threads_.end()) {
          retired_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
    }
    try {
      job();
    } catch (...) {
      // A task reports its own failures through its answer; nothing may leave the thread.
    }
    std::lock_guard lock(mutex_);
    --busy_;
  }
}

}  // namespace kolv::app
