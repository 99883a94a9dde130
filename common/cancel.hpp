#pragma once
// Cooperative cancellation. A token is a cheap shared handle; cancelling it wakes every wait on it,
// runs its callbacks and cancels its children. Cancelling a child never touches its parent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kolv {

class CancellationToken {
 public:
  using CallbackId = std::uint64_t;

  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A token that is cancelled with this one (and may be cancelled alone).
  CancellationToken child() const;

  // Runs `fn` once on cancellation (at once, on this thread, when already cancelled). The callback
  // runs on the cancelling thread and must not block.
  CallbackId on_cancel(std::function<void()> fn) const;
  // After it returns the callback will not run and is not running on another thread (a cancel
  // under way finishes it first), so whatever it uses may be freed. Never call it while holding a
  // lock that the callback takes.
  void remove_callback(CallbackId id) const;

  // Sleeps up to `d`; returns true when the token was (or got) cancelled.
  bool wait_for(std::chrono::steady_clock::duration d) const;
  bool wait_until(std::chrono::steady_clock::time_point t) const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Unregisters a callback when it goes out of scope.
class CancelCallbackGuard {
 public:
  CancelCallbackGuard(const CancellationToken& t, std::function<void()> fn) : t_(t), id_(t.on_cancel(std::move(fn))) {}
  ~CancelCallbackGuard() { t_.remove_callback(id_); }
  CancelCallbackGuard(const CancelCallbackGuard&) = delete;
  CancelCallbackGuard& operator=(const CancelCallbackGuard&) = delete;

 private:
  CancellationToken t_;
  CancellationToken::CallbackId id_;
};

}  // namespace kolv
