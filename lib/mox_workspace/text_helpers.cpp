/*
 * Trims, folds, quotes, searches, expands and splits byte strings without keeping any state. The
 * two trims return views into the caller's bytes, so that storage must outlive the result; the
 * functions that build text return their own copies. Case folding touches single ASCII letters,
 * which leaves the bytes of multi-byte UTF-8 characters to match exactly. TAB expansion alone
 * decodes characters, using the grid's width functions so that its stops agree with them.
 */
#include "mox_workspace/text_helpers.hpp"

#include "mox_workspace/text_columns.hpp"

#include <algorithm>
#include <cstring>

namespace mox_workspace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trim_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_c_space(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  // The second search can't fail, since b already names a byte that is kept.
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Unsigned, so that bytes from 128 up give a positive number for the digits below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        if (c >= 32 && c <= 126) {
          out += ch;
        } else {
          // Always three digits, so a digit that follows in the text can't be read as part of the
          // escape: byte 7 gives \007 and byte 195 gives \195.
          const char digits[] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                                 static_cast<char>('0' + c % 10)};
          out.append(digits, sizeof digits);
        }
    }
  }
  return out + "\"";
}

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string strip_cr(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  // The bound keeps i + j inside haystack, and the last start tried is the one where needle ends
  // flush with it.
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && ascii_lower(haystack[i + j]) == ascii_lower(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  // Needed before the loop, which indexes s by prefix's length.
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != prefix[i]) return false;
  return true;
}

std::string expand_tabs_4(std::string_view s) {
  if (s.find('\t') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  // The tab stops are the grid's, so a wide character before a TAB counts its two columns.
  int column = 0;
  // Start of the bytes not yet copied; text between TABs is appended in one piece.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\t') {
      std::size_t len = 1;
      const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
      column += *p < 0x80 ? 1 : char_cells(decode_utf8(p, s.size() - i, &len));
      i += len;
      continue;
    }
    out.append(s.substr(run, i - run));
    // Between 1 and 4 spaces: after "a" the column is 1 and n is 3, after a wide character it is 2
    // and n is 2, and on a stop n is 4.
    const int n = 4 - column % 4;
    out.append(std::size_t(n), ' ');
    column += n;
    run = ++i;
  }
  // Copies what follows the last TAB, which may be nothing.
  out.append(s.substr(run));
  return out;
}

std::vector<Line> split_lines_bounds(std::string_view s) {
  std::vector<Line> lines;
  if (s.empty()) {
    lines.push_back(Line{});
    return lines;
  }
  size_t start = 0;
  int64_t index = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    size_t stop = nl == std::string_view::npos ? s.size() : nl;
    lines.push_back(Line{index, static_cast<int64_t>(start), static_cast<int64_t>(stop),
                         std::string(s.substr(start, stop - start))});
    if (nl == std::string_view::npos) break;
    // May equal s.size() after a final line feed; the next round then adds an empty last line.
    // "a\n" gives 0..1 and 2..2.
    start = nl + 1;
    ++index;
  }
  return lines;
}

}  // namespace mox_workspace
