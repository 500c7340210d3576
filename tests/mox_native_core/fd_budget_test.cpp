// The process's descriptor budget: sessions' equal shares and what caches may borrow.

#include "mox_native_core/fd_budget.hpp"

#include <gtest/gtest.h>

namespace {

using Mox_native_core::Fd_budget;

std::int64_t take_spare(Fd_budget& b) {
  std::int64_t n = 0;
  while (b.acquire_spare(1)) ++n;
  return n;
}

TEST(FdBudget, CachesBorrowOnlyWhileHalfStaysFree) {
  Fd_budget b(40);
  // A cache first: it stops at half, and a session still has the rest.
  EXPECT_EQ(take_spare(b), 20);
  b.join();
  EXPECT_TRUE(b.acquire(0, 20));
  EXPECT_FALSE(b.acquire(20, 1));
  EXPECT_EQ(b.used(), 40);
  // A session first: a cache gets nothing past half of the whole.
  b.release(40);
  EXPECT_TRUE(b.acquire(0, 30));
  EXPECT_EQ(take_spare(b), 0);
  b.release(25);
  EXPECT_EQ(take_spare(b), 15);
  b.leave();
}

}  // namespace
