#pragma once
// A single-value channel: the sender changes the value in place and bumps a version; the receiver
// sees only the latest value (several updates between two looks merge into one observation). The
// channel closes when the sender goes away.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kolv {

namespace detail {
template <class T>
struct WatchState {
  std::mutex m;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Changes fields of the stored value under the lock; never waits for a receiver.
  template <class F>
  void update(F&& change) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      change(s_->value);
      ++s_->version;
    }
    s_->cv.notify_all();
  }

  T snapshot() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }

  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}

  // Waits for a version not yet seen and returns a copy of the value; none once the sender is gone
  // and nothing new remains to be seen.
  std::optional<T> changed() {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->version != seen_ || s_->closed; });
    if (s_->version == seen_) return std::nullopt;
    seen_ = s_->version;
    return s_->value;
  }

  // Like changed(), but gives up after `d`; `timed_out` tells the two "none" answers apart.
  std::optional<T> changed_for(std::chrono::steady_clock::duration d, bool* timed_out = nullptr) {
    std::unique_lock lock(s_->m);
    bool ready = s_->cv.wait_for(lock, d, [&] { return s_->version != seen_ || s_->closed; });
    if (timed_out) *timed_out = !ready;
    if (s_->version == seen_) return std::nullopt;
    seen_ = s_->version;
    return s_->value;
  }

  T borrow() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }

  bool closed() const {
    std::lock_guard lock(s_->m);
    return s_->closed;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace kolv
