#pragma once
// Byte cuts that never split a UTF-8 character: a cut point moves to the nearest code-point start
// so every kept piece is whole text.

#include <cstddef>
#include <string_view>

namespace Mux::detail {

inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The largest cut n' <= n that starts a code point (or ends the text). Moves back at most three
// bytes, so bytes that are not UTF-8 at all are still cut close to n.
inline std::size_t utf8_floor(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  std::size_t k = n;
  while (k > 0 && n - k < 3 && is_utf8_continuation(s[k])) --k;
  return is_utf8_continuation(s[k]) ? n : k;
}

// The smallest cut n' >= n that starts a code point (or ends the text).
inline std::size_t utf8_ceil(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  std::size_t k = n;
  while (k < s.size() && k - n < 3 && is_utf8_continuation(s[k])) ++k;
  return k < s.size() && is_utf8_continuation(s[k]) ? n : k;
}

// The last at most n bytes of s, starting at a code point.
inline std::string_view utf8_tail(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  return s.substr(utf8_ceil(s, s.size() - n));
}

}  // namespace Mux::detail
