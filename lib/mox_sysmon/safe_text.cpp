/*
 * Rewrites text so that control characters cannot reach a terminal and the result is valid UTF-8.
 * Plain ASCII is copied at once; other text is walked sequence by sequence, with controls and
 * malformed bytes replaced.
 */
#include "mox_sysmon/safe_text.hpp"

#include <cstdint>

namespace mox_sysmon {
namespace {

// Length of the valid UTF-8 sequence at s[i] (shortest form, no surrogates, at most U+10FFFF),
// with its code point; 0 when the bytes there are not one.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t n;
  uint32_t min;
  // Lead bytes C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = at(i + k);
    if ((t & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (t & 0x3F);
  }
  // The minimum rejects longer encodings than needed: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool plain_ascii(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string safe_display_text(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      uint32_t cp = 0;
      size_t n = utf8_sequence(text, i, cp);
      if (n == 0) {
        out += '?';
        // Advances one byte only, so a valid character right after a broken lead byte survives.
        ++i;
      } else if (cp <= 0x9F) {
        // U+0080 to U+009F are control characters too; some terminals take U+009B as the start of
        // an escape sequence.
        out += '?';
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
    }
  }
  return out;
}

}  // namespace mox_sysmon
