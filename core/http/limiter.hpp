#pragma once
// The per-job speed limit: a token bucket holding one second of the rate. Every connection of a
// job charges the bytes it received; whoever runs the bucket into debt waits until the debt would
// be paid, so the job's total stays at the rate however many connections share it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/cancel.hpp"

namespace kolv::core {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  // rate in bytes per second; none or 0 = unlimited. The bucket starts full.
  explicit Limiter(std::optional<std::uint64_t> rate);

  std::uint64_t rate() const { return rate_; }

  // Takes n bytes off the bucket (refilled first, capped at one second's worth) and returns how
  // long the caller must wait before going on; zero when it may go on at once. Never fails.
  Clock::duration reserve(std::uint64_t n);
  Clock::duration reserve(std::uint64_t n, Clock::time_point now);

  // reserve(n), then sleeps out the wait; a cancelled token cuts the sleep short and leaves the debt.
  void acquire(std::uint64_t n, const CancellationToken* cancel = nullptr);

 private:
  std::uint64_t rate_;
  std::mutex m_;
  double tokens_;
  Clock::time_point last_;
};

// A job's limiter, shared by all of its connections.
std::shared_ptr<Limiter> create_limiter(std::optional<std::uint64_t> rate);

}  // namespace kolv::core
