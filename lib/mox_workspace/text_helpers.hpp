#pragma once
// Small byte-string helpers shared by the text engine and its users (renderer, text layout,
// settings, multiplexer). Characters are bytes here; nothing is decoded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mox_workspace {

// One line of a text: bytes start..stop, where stop is the offset of the ending line feed
// or the text length for the last line. `text` excludes the line feed but keeps a carriage return.
struct Line {
  int64_t index = 0;
  int64_t start = 0;
  int64_t stop = 0;
  std::string text;
  bool operator==(const Line&) const = default;
};

// The bytes trimming removes: space, TAB, line feed, carriage return and form feed.
inline bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A text's length as the signed offsets the text engine counts in.
inline int64_t size_of(std::string_view s) { return static_cast<int64_t>(s.size()); }

// s without leading and trailing trim bytes.
std::string_view trim(std::string_view s);

// s without leading and trailing white space as the C locale's isspace counts it: trim's bytes
// and the vertical tab.
std::string_view trim_c_space(std::string_view s);

// s with A-Z folded to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// s without one trailing carriage return.
std::string strip_cr(std::string_view s);

// Whether needle occurs in haystack with only A-Z folded to a-z on both sides.
bool contains_ci(std::string_view haystack, std::string_view needle);

// Whether s begins with prefix with A-Z folded to a-z in s; prefix is given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix);

// TABs become spaces up to the next multiple of 4 grid columns (wide characters count two); the column
// is not reset at a line feed.
std::string expand_tabs_4(std::string_view s);

// The text as a double-quoted literal: `"` and `\` escaped, \n \r \t \b, and every other byte
// outside 32..126 as a backslash and three decimal digits.
std::string quoted_literal(std::string_view text);

// One record per line; the empty text has exactly one empty line.
std::vector<Line> split_lines_bounds(std::string_view s);

}  // namespace mox_workspace
