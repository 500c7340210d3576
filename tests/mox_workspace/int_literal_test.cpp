/*
 * Table test of parse_int_literal: decimal, 0x, 0o and 0b text, with underscores between digits,
 * gives an int64_t, while malformed text (an underscore right after the prefix included) or an
 * out-of-range value gives nullopt, not a clamped number.
 */
#include "mox_workspace/int_literal.hpp"

#include <gtest/gtest.h>

namespace {

TEST(IntLiteral, Forms) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0}, {"42", 42}, {"-7", -7}, {"+7", 7}, {"0x10", 16}, {"0X1f", 31}, {"0o17", 15}, {"0b101", 5},
      {"1_000", 1000}, {"0x_1", std::nullopt}, {"_1", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"12a", std::nullopt}, {"0b2", std::nullopt}, {" 1", std::nullopt}, {"0x", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"0xffffffffffffffffff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mox_workspace::parse_int_literal(c.text), c.want) << c.text;
}

}  // namespace
