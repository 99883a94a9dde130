/*
 * A token bucket that may go negative: reserve charges the bytes at once and turns the debt into a
 * wait, which acquire sleeps out after the lock is released.
 */
#include "core/http/limiter.hpp"

#include <algorithm>
#include <thread>

namespace kolv::core {

Limiter::Limiter(std::optional<std::uint64_t> rate)
    : rate_(rate.value_or(0)), tokens_(static_cast<double>(rate_)), last_(Clock::now()) {}

Limiter::Clock::duration Limiter::reserve(std::uint64_t n) {
  if (rate_ == 0) return Clock::duration::zero();
  return reserve(n, Clock::now());
}

// At rate 1000 with a full bucket, taking 1500 leaves -500 and a wait of 0.5 s; another 500 at the
// same instant leaves -1000 and waits 1 s.
Limiter::Clock::duration Limiter::reserve(std::uint64_t n, Clock::time_point now) {
  if (rate_ == 0) return Clock::duration::zero();
  double wait = 0.0;
  {
    std::lock_guard lock(m_);
    double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    double rate = static_cast<double>(rate_);
    // Capping the refill before taking the new bytes off is what keeps a burst after a long
    // quiet spell at one second's worth.
    tokens_ = std::min(tokens_ + elapsed * rate, rate) - static_cast<double>(n);
    // Callers read the clock before they get the lock, so now can be older than last_; moving
    // last_ back would refill the same span twice.
    if (now > last_) last_ = now;
    if (tokens_ < 0) wait = -tokens_ / rate;
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
}

void Limiter::acquire(std::uint64_t n, const CancellationToken* cancel) {
  auto wait = reserve(n);
  if (wait <= Clock::duration::zero()) return;
  if (cancel) {
    cancel->wait_for(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

std::shared_ptr<Limiter> create_limiter(std::optional<std::uint64_t> rate) {
  return std::make_shared<Limiter>(rate);
}

}  // namespace kolv::core
