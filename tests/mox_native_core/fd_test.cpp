// The descriptor handle: whatever path a handle takes, its descriptor is closed exactly once.

#include "mox_native_core/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

using Mox_native_core::Fd;

// F_GETFD has no side effect and fails on a number that isn't open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int fresh() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, ClosesOnEveryWayOut) {
  int a = fresh();
  ASSERT_GE(a, 0);
  { Fd f(a); }
  EXPECT_FALSE(is_open(a)) << "destruction";

  // Both are opened before either is closed. The system hands out the lowest free number, so
  // opening c later could reuse b and make the check on b meaningless.
  int b = fresh(), c = fresh();
  {
    Fd f(b);
    f.reset(c);
    EXPECT_FALSE(is_open(b)) << "reset closes the old descriptor";
    EXPECT_EQ(f.get(), c);
  }
  EXPECT_FALSE(is_open(c));

  int d = fresh(), e = fresh();
  {
    Fd to(d), from(e);
    to = std::move(from);
    EXPECT_FALSE(is_open(d)) << "move assignment closes what it replaces";
    EXPECT_FALSE(from.valid());
    // Three handles leave this scope, but just the last owner still holds e and closes it.
    Fd moved(std::move(to));
    EXPECT_EQ(moved.get(), e);
    EXPECT_FALSE(to);
  }
  EXPECT_FALSE(is_open(e));

  int g = fresh();
  {
    Fd f(g);
    EXPECT_EQ(f.release(), g);
    EXPECT_FALSE(f.valid());
  }
  EXPECT_TRUE(is_open(g)) << "a released descriptor belongs to the caller";
  ::close(g);

  // The first call does the real close; the second finds nothing left.
  Fd h(fresh());
  EXPECT_EQ(h.close_now(), 0);
  EXPECT_EQ(h.close_now(), 0) << "closing an empty handle is no error";
  EXPECT_FALSE(h.valid());
}

}  // namespace
