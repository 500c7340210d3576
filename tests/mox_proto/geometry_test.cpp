/*
 * Checks the accepted scale range, the clean-up of rectangle fields in mk, and rounding to
 * physical pixels.
 */
#include "mox_proto/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Mox_proto;

TEST(Geometry, ScaleBounds) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double ok : {0.25, 1.0, 16.0}) EXPECT_EQ(Scale::of_float(ok)->to_float(), ok);
  for (double bad : {0.249999, 16.000001, std::nan(""), inf, -inf, 0.0, -1.0})
    EXPECT_EQ(Scale::of_float(bad).error(), Scale_error::Invalid_scale) << bad;
}

TEST(Geometry, MkSanitises) {
  const double inf = std::numeric_limits<double>::infinity();
  auto r = LogicalRect::mk(std::nan(""), inf, -3.0, -0.0);
  EXPECT_EQ(r, (LogicalRect{0.0, 0.0, 0.0, 0.0}));
  // -0.0 == 0.0 holds, so the comparison above cannot tell them apart; signbit can.
  EXPECT_FALSE(std::signbit(r.h));
  EXPECT_FALSE(std::signbit(r.w));
  EXPECT_EQ(LogicalRect::mk(-5.0, 2.0, 10.0, 4.0), (LogicalRect{-5.0, 2.0, 10.0, 4.0}));
  EXPECT_EQ(LogicalRect::mk(1, 1, std::nan(""), -inf).w, 0.0);
}

TEST(Geometry, ToPhysicalRoundsHalvesAwayFromZero) {
  auto s15 = *Scale::of_float(1.5);
  // At 1.5 the fields become 1.5, 1.5, 4.5 and 0.75, each rounded on its own: the width is 5,
  // although the right edge 4 * 1.5 is 6 and not 2 + 5.
  EXPECT_EQ(to_physical(s15, LogicalRect::mk(1.0, 1.0, 3.0, 0.5)), (PhysicalRect{2.0, 2.0, 5.0, 1.0}));
  auto s1 = *Scale::of_float(1.0);
  EXPECT_EQ(to_physical(s1, LogicalRect::mk(2.5, -2.5, 0.49, 1.5)), (PhysicalRect{3.0, -3.0, 0.0, 2.0}));
}
