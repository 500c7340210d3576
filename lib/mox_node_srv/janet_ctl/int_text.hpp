#pragma once
// The integer text rule of VM targets and waits: an optional sign, then decimal digits or
// 0x/0o/0b/0u (either case) and hexadecimal, octal, binary or decimal digits; "_" after the
// first digit is skipped. The text is expected trimmed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace Janet_ctl {

std::optional<int64_t> parse_int_text(std::string_view text);

}  // namespace Janet_ctl
