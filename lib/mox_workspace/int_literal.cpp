/*
 * Reads the sign, then the base prefix, then gathers the digits as an unsigned magnitude held to
 * the limit for that sign.
 */
#include "mox_workspace/int_literal.hpp"

namespace mox_workspace {

std::optional<int64_t> parse_int_literal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '-' || text.front() == '+') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) text.remove_prefix(2);
  }
  if (text.empty() || text.front() == '_') return std::nullopt;
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t v = 0;
  for (char c : text) {
    if (c == '_') continue;
    unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0')
                 : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                 : 99;
    if (d >= base) return std::nullopt;
    // Tests v * base + d against the limit without overflowing. For 9223372036854775808 the last
    // step compares 922337203685477580 with 922337203685477579 and refuses it; after a minus sign
    // it fits.
    if (v > (limit - d) / base) return std::nullopt;
    v = v * base + d;
  }
  // Negated while unsigned, since the magnitude of INT64_MIN has no positive int64_t.
  return negative ? int64_t(0 - v) : int64_t(v);
}

}  // namespace mox_workspace
