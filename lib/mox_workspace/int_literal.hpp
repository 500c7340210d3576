#pragma once
// Integer literals as users write them in settings, diagrams and clicked locations: an optional
// sign, then decimal digits, or digits after a 0x, 0o or 0b prefix, with '_' allowed between digits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace mox_workspace {

// The value, or nothing for any other text or a value outside the 64-bit range.
std::optional<int64_t> parse_int_literal(std::string_view text);

}  // namespace mox_workspace
