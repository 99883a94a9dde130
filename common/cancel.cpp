#include "common/cancel.hpp"

namespace kolv {

struct CancellationToken::State {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  CallbackId next_id = 1;
  std::map<CallbackId, std::function<void()>> callbacks;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s_->m);
    if (s_->cancelled) return;
    s_->cancelled = true;
    callbacks.swap(s_->callbacks);
  }
  s_->cv.notify_all();
  for (auto& [id, fn] : callbacks) {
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
  std::lock_guard lock(s_->m);
  s_->callbacks.erase(id);
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration d) const {
  return wait_until(std::chrono::steady_clock::now() + d);
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lock(s_->m);
  return s_->cv.wait_until(lock, t, [&] { return s_->cancelled; });
}

}  // namespace kolv
