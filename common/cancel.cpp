#include "common/cancel.hpp"

#include <thread>

namespace kolv {

struct CancellationToken::State {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  CallbackId next_id = 1;
  std::map<CallbackId, std::function<void()>> callbacks;
  // The callback the cancelling thread is running now (0: none), so a removal can wait for it.
  CallbackId running = 0;
  std::thread::id runner;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  {
    std::lock_guard lock(s_->m);
    if (s_->cancelled) return;
    s_->cancelled = true;
    s_->runner = std::this_thread::get_id();
  }
  s_->cv.notify_all();
  // One callback at a time, each taken out under the lock, so that remove_callback knows whether
  // the one it removes is still to run, running now, or done.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s_->m);
      s_->running = 0;
      if (!s_->callbacks.empty()) {
        auto it = s_->callbacks.begin();
        s_->running = it->first;
        fn = std::move(it->second);
        s_->callbacks.erase(it);
      }
    }
    s_->cv.notify_all();  // a removal waiting for the previous callback may return now
    if (!fn) break;
    try {
      fn();
    } catch (...) {
      // A callback's failure must not stop the others from running.
    }
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(s_->m);
  return s_->cancelled;
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  // The child holds no reference to the parent; the parent's callback keeps only a weak one to the child.
  std::weak_ptr<State> weak = c.s_;
  on_cancel([weak] {
    if (auto s = weak.lock()) CancellationToken(s).cancel();
  });
  return c;
}

CancellationToken::CallbackId CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->m);
    if (!s_->cancelled) {
      CallbackId id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancellationToken::remove_callback(CallbackId id) const {
  std::unique_lock lock(s_->m);
  s_->callbacks.erase(id);
  // Running on the cancelling thread right now: whatever it uses must outlive it, so wait (unless
  // the callback removes itself).
  if (id != 0 && s_->running == id && s_->runner != std::this_thread::get_id())
    s_->cv.wait(lock, [&] { return s_->running != id; });
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration d) const {
  return wait_until(std::chrono::steady_clock::now() + d);
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lock(s_->m);
  return s_->cv.wait_until(lock, t, [&] { return s_->cancelled; });
}

}  // namespace kolv
