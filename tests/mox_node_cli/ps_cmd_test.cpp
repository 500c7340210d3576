/*
 * Checks how the ps command reads its interval text and decides on colour, by calling the two
 * helpers directly.
 */
#include "mox_node_cli/ps_cmd.hpp"

#include <gtest/gtest.h>

namespace {

using namespace Mox_node_cli;

TEST(PsCommand, IntervalFallsBackOutsideItsRange) {
  // Text out of range gives 0.08, not the nearest bound: 61 does not become 60. Surrounding spaces
  // pass; a unit suffix does not.
  struct Case {
    std::optional<std::string_view> text;
    double want;
  } cases[] = {
      {std::nullopt, 0.08}, {"0.5", 0.5}, {" 2 ", 2.0}, {"0.01", 0.01}, {"60", 60.0},
      {"0", 0.08}, {"61", 0.08}, {"-1", 0.08}, {"abc", 0.08}, {"", 0.08}, {"1s", 0.08}, {"nan", 0.08},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ps_interval(c.text), c.want) << (c.text ? *c.text : "(none)");
}

TEST(PsCommand, ColourDecision) {
  EXPECT_TRUE(ps_colour(true, true, false));  // --color wins over --plain
  EXPECT_FALSE(ps_colour(false, true, true));
  EXPECT_TRUE(ps_colour(false, false, true));
  EXPECT_FALSE(ps_colour(false, false, false));
}

}  // namespace
