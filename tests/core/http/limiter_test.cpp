/*
 * Checks the waits a rate limiter hands out: zero without a rate, otherwise the time to pay off
 * bytes taken beyond a bucket holding one second's worth. Arithmetic goes through reserve, which
 * returns the wait, and cancellation through acquire.
 */
#include "core/http/limiter.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace kolv::core {
namespace {

using namespace std::chrono_literals;
using Clock = Limiter::Clock;

double secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(Limiter, ZeroOrNoneNeverWaits) {
  for (auto rate : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    Limiter l(rate);
    EXPECT_EQ(l.reserve(1'000'000'000), Clock::duration::zero());
    // The repeat shows that the first huge reservation left no debt behind.
    EXPECT_EQ(l.reserve(1'000'000'000), Clock::duration::zero());
  }
}

// Each step reserves n bytes at t0 + at and expects the wait the bucket computes (not measured).
TEST(Limiter, BucketArithmetic) {
  struct Step {
    Clock::duration at;
    std::uint64_t n;
    double wait;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"full bucket passes one second, then debt waits", {{0s, 100'000, 0.0}, {0s, 50'000, 0.5}}},
      {"two callers on an empty bucket queue behind the debt",
       {{0s, 100'000, 0.0}, {0s, 100'000, 1.0}, {0s, 100'000, 2.0}}},
      {"a long pause refills only one second",
       {{0s, 100'000, 0.0}, {10s, 100'000, 0.0}, {10s, 100'000, 1.0}}},
      {"one request above capacity", {{0s, 300'000, 2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limiter l(100'000);
    auto t0 = Clock::now();
    // Steps share one limiter, so debt carries over: 300'000 bytes against a full 100'000 leave
    // 200'000 owed, or 2 s.
    for (const auto& s : c.steps) EXPECT_NEAR(secs(l.reserve(s.n, t0 + s.at)), s.wait, 0.01);
  }
}

TEST(Limiter, AcquireReturnsAtOnceWhenCancelled) {
  Limiter l(1000);
  CancellationToken t;
  t.cancel();
  // Empties the full bucket, so the next call has to wait.
  l.acquire(1000);
  auto before = Clock::now();
  l.acquire(1'000'000, &t);  // a debt of 1000 s, cut short by the token
  EXPECT_LT(Clock::now() - before, 10s);
}

}  // namespace
}  // namespace kolv::core
