/*
 * Parses a signed integer text into int64_t, refusing empty, malformed and out-of-range input.
 */
#include "mox_node_srv/janet_ctl/int_text.hpp"

namespace Janet_ctl {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base, so the caller's range test refuses it.
  return 99;
}

}  // namespace

std::optional<int64_t> parse_int_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      case 'u': case 'U': base = 10; break;
      // A plain leading zero does not mean octal: 017 is 17.
      default: base = 0;
    }
    if (base) s.remove_prefix(2);
    else base = 10;
  }
  // Accumulate as a negative number so that the most negative value fits.
  constexpr int64_t lowest = INT64_MIN;
  int64_t acc = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_' && any) continue;
    const int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // Tested before multiplying, as signed overflow is undefined. In base 10 with acc at
    // -922337203685477580, the digit 8 passes and reaches the minimum, while 9 is refused.
    if (acc < (lowest + d) / base) return std::nullopt;
    acc = acc * base - d;
    any = true;
  }
  if (!any) return std::nullopt;
  if (!negative) {
    if (acc == lowest) return std::nullopt;
    return -acc;
  }
  return acc;
}

}  // namespace Janet_ctl
