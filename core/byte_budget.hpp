#pragma once
// What downloads may still receive over one network before its monthly cap: one count shared by
// every job on that network, so jobs side by side draw on the same allowance, and checked as the
// engines take in bytes, so a fast download stops at the cap instead of at its next progress report.
#include <atomic>
#include <cstdint>

namespace kolv::core {

class ByteBudget {
 public:
  // `used` bytes of the network's month so far, out of `limit`.
  ByteBudget(std::uint64_t used, std::uint64_t limit) : used_(used), limit_(limit) {}

  // Counts `n` more received bytes; false once the count has gone past the limit.
  bool take(std::uint64_t n) { return used_.fetch_add(n) + n <= limit_.load(); }
  // The limit is reached: not one byte more may come.
  bool exhausted() const { return used_.load() >= limit_.load(); }
  // What has been counted so far.
  std::uint64_t used() const { return used_.load(); }
  // What may still be received before the limit.
  std::uint64_t left() const {
    const std::uint64_t used = used_.load(), limit = limit_.load();
    return used < limit ? limit - used : 0;
  }
  // A changed cap applies at once to every job that holds the budget.
  void set_limit(std::uint64_t limit) { limit_.store(limit); }
  // The network's count has reached `used` by other ways (bytes of jobs that ran without the
  // budget): the budget counts at least that much.
  void catch_up(std::uint64_t used) {
    std::uint64_t now = used_.load();
    while (now < used && !used_.compare_exchange_weak(now, used)) {
    }
  }
  // The network's count started again (a reset, a new month): the budget counts from `used`.
  void restart(std::uint64_t used) { used_.store(used); }

 private:
  std::atomic<std::uint64_t> used_;
  std::atomic<std::uint64_t> limit_;
};

}  // namespace kolv::core
