/*
 * Checks how errors gather context, each new one going in front while the kind stays, and how
 * system error numbers become text.
 */
#include "common/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kolv {

TEST(Error, ContextChainsOutermostFirstAndKeepsKind) {
  Error e = Error("inner", ErrorKind::Cancelled).context("middle").context("outer");
  EXPECT_EQ(chain_text(e), "outer: middle: inner");
  EXPECT_EQ(outer_text(e), "outer");
  EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
}

TEST(Error, WithContextOnlyTouchesFailures) {
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(ok, "ctx"), 5);
  // The same call on a failure puts its text before the cause; the success above keeps its value
  // 5.
  Result<int> bad = fail("boom");
  auto r = with_context(bad, "could not do it");
  ASSERT_FALSE(r);
  EXPECT_EQ(chain_text(r.error()), "could not do it: boom");
}

TEST(Error, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace kolv
