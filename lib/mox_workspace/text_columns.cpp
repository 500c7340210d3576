/*
 * Converts between byte offsets in a line and columns on the grid. Both directions walk from the
 * start of the line through advance, which decodes one character and returns the column after it.
 * The walk can't begin midway, because a TAB's width depends on the column where it starts.
 * Nothing is cached between calls, so the cost grows with the bytes walked.
 */
#include "mox_workspace/text_columns.hpp"

#include <algorithm>
#include <array>

namespace mox_workspace {

namespace {

struct Range {
  uint32_t lo, hi;
};

// Zero-width: combining marks, joiners and variation selectors.
constexpr std::array<Range, 14> kZeroWidth{{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
}};

// East Asian Wide and Fullwidth blocks, as terminals draw them.
constexpr std::array<Range, 20> kWide{{
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
}};

template <std::size_t N>
bool in(const std::array<Range, N>& table, uint32_t cp) {
  // The one candidate is the last range starting at or below cp, so the tables must stay sorted by
  // lo without overlaps. For 0x0370 it is 0x0300..0x036F, whose hi is too small.
  auto it = std::upper_bound(table.begin(), table.end(), cp, [](uint32_t v, const Range& r) { return v < r.lo; });
  return it != table.begin() && cp <= std::prev(it)->hi;
}

// The column after the character at s[i] that starts at `col`, and the bytes it takes.
int advance(std::string_view s, std::size_t i, int col, std::size_t* len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (*p < 0x80) {
    *len = 1;
    // A TAB at column 5 gives (5 / 4 + 1) * 4 = 8; at column 4, already a stop, it also gives 8.
    return *p == '\t' ? (col / 4 + 1) * 4 : col + 1;
  }
  return col + char_cells(decode_utf8(p, s.size() - i, len));
}

}  // namespace

int char_cells(uint32_t cp) {
  if (cp < 0x300) return 1;
  if (in(kZeroWidth, cp)) return 0;
  return in(kWide, cp) ? 2 : 1;
}

uint32_t decode_utf8(const unsigned char* s, std::size_t n, std::size_t* len) {
  constexpr uint32_t kReplacement = 0xFFFD;
  // Read before n is checked, so n must be at least 1.
  const unsigned char b = s[0];
  *len = 1;
  if (b < 0x80) return b;
  std::size_t need = 0;
  uint32_t cp = 0, min = 0;
  if ((b & 0xE0) == 0xC0) need = 2, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) need = 3, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) need = 4, cp = b & 0x07, min = 0x10000;
  else return kReplacement;
  if (need > n) return kReplacement;
  for (std::size_t k = 1; k < need; ++k) {
    if ((s[k] & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  // min rejects overlong forms: C0 80 yields 0, below 0x80. *len is still 1 here, so a caller
  // resumes at the very next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  *len = need;
  return cp;
}

std::size_t utf8_sequence_start(std::string_view s, std::size_t pos) {
  if (pos == 0 || pos >= s.size()) return pos;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
    const std::size_t at = pos - back;
    if ((p[at] & 0xC0) == 0x80) continue;
    std::size_t len = 1;
    decode_utf8(p + at, s.size() - at, &len);
    // In E2 82 AC, pos 2 finds the lead byte at back = 2, and its length 3 reaches over pos, so
    // the answer is 0.
    return len > back ? at : pos;
  }
  return pos;
}

int column_of_byte(std::string_view line, std::size_t byte) {
  const std::size_t end = std::min(byte, line.size());
  int col = 0;
  for (std::size_t i = 0, len = 1; i < end; i += len) col = advance(line, i, col, &len);
  return col;
}

std::size_t byte_of_column(std::string_view line, int column) {
  int col = 0;
  for (std::size_t i = 0, len = 1; i < line.size(); i += len) {
    const int next = advance(line, i, col, &len);
    // A zero-width mark leaves next equal to col, so the walk passes it and never stops between a
    // letter and its accent.
    if (next > column) return i;
    col = next;
  }
  return line.size();
}

int columns_of(std::string_view line) { return column_of_byte(line, line.size()); }

}  // namespace mox_workspace
