/*
 * Edits a text held in a piece table, with a selection, undo and redo lists, a scroll line and two
 * caches: the whole text and the line starts. Changes to an existing table advance rev, which
 * to_string and line_starts_of compare with their own stamps to rebuild on demand; a change that
 * skipped it would leave them stale. Typing and deleting run through replace_range_recorded, which
 * swaps the bytes by apply_buf_replace and logs the inverse by record_delta. Positions are byte
 * offsets, and anchor and caret may stand in either order.
 */
#include "mox_workspace/text_buffer.hpp"

#include <algorithm>
#include <cstring>

#include <simdutf.h>

#include "mox_workspace/text_columns.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace mox_workspace::Kesti_text {

namespace {

unsigned char byte_at(const Piece_table& t, int64_t i) { return static_cast<unsigned char>(t.char_at(i)); }

// Offset of the first line feed in text[from, to), or `to`.
int64_t find_lf(std::string_view text, int64_t from, int64_t to) {
  if (from >= to) return to;
  const char* p = simdutf::find(text.data() + from, text.data() + to, '\n');
  return p - text.data();
}

void push_bounded(std::deque<UndoEntry>& list, UndoEntry e) {
  list.push_front(std::move(e));
  if (list.size() > undo_limit) list.resize(undo_limit);
}

// Undo and redo are the same step with the two lists exchanged.
bool step_history(TextBuffer& b, std::deque<UndoEntry>& from, std::deque<UndoEntry>& to) {
  // An entry means: replace the inserted_len bytes at pos by removed. Typing "ab" at 3 leaves {3,
  // "", 2}; undo cuts 3..5 and pushes {3, "ab", 0} to the other list, from which redo inserts "ab"
  // again.
  if (from.empty()) return false;
  UndoEntry e = std::move(from.front());
  from.pop_front();
  int64_t len = length(b);
  // Clamped because append_text and set_string can change the text without recording it, after
  // which an older entry may reach past the end.
  int64_t pos = clamp(0, e.pos, len);
  int64_t hi = std::max(pos, std::min(len, pos + std::max<int64_t>(e.inserted_len, 0)));
  // Read before the replacement, since these bytes become the removed part of the opposite entry.
  std::string current = b.table.sub(pos, hi - pos);
  apply_buf_replace(b, pos, hi, e.removed);
  push_bounded(to, UndoEntry{pos, std::move(current), size_of(e.removed), e.anchor_after, e.caret_after,
                             e.anchor_before, e.caret_before});
  int64_t n = length(b);
  b.anchor = clamp(0, e.anchor_before, n);
  b.caret = clamp(0, e.caret_before, n);
  b.dirty = true;
  return true;
}

// The caret's target on another line: the same byte column, kept inside the line and moved back
// onto the start of a character.
// Up and Down keep the caret's column as the grid draws it (characters, wide ones two), not its
// byte offset: across lines that hold text that is not ASCII the two differ.
int64_t column_at(const TextBuffer& b, int64_t pos) {
  auto [line, col] = pos_to_line_col_t(b, pos);
  auto [start, stop] = line_bounds_t(b, line);
  const std::string_view text = std::string_view(to_string(b)).substr(size_t(start), size_t(stop - start));
  return column_of_byte(text, size_t(col));
}

int64_t same_column_on(const TextBuffer& b, int64_t line, int64_t column) {
  auto [start, stop] = line_bounds_t(b, line);
  const std::string_view text = std::string_view(to_string(b)).substr(size_t(start), size_t(stop - start));
  return start + int64_t(byte_of_column(text, int(std::min<int64_t>(column, INT32_MAX))));
}

}  // namespace

int64_t clamp(int64_t lo, int64_t x, int64_t hi) { return std::max(lo, std::min(x, hi)); }

TextBuffer of_string(std::string text, bool dirty, bool caret_at_end) {
  TextBuffer b;
  int64_t n = size_of(text);
  b.table = Piece_table::of_string(std::move(text));
  b.anchor = b.caret = caret_at_end ? n : 0;
  b.dirty = dirty;
  return b;
}

int64_t rev(const TextBuffer& b) { return b.rev; }

bool is_valid_utf8(std::string_view s) { return simdutf::validate_utf8(s.data(), s.size()); }

size_t utf8_codepoints(std::string_view s) {
  // count_utf8 expects valid input, so malformed text counts one per byte.
  if (!simdutf::validate_utf8(s.data(), s.size())) return s.size();
  return simdutf::count_utf8(s.data(), s.size());
}

const std::string& to_string(const TextBuffer& b) {
  // When is_whole_base holds, the table's own base is handed out without a copy and the cache
  // stays unstamped. Otherwise the pieces are joined once per revision. Either way the reference
  // points into the buffer, so do not keep it across an edit.
  if (b.text_rev != b.rev) {
    if (b.table.is_whole_base()) return b.table.base();
    b.text_cache.clear();
    b.table.append_to(b.text_cache);
    b.text_rev = b.rev;
  }
  return b.text_cache;
}

int64_t length(const TextBuffer& b) { return b.table.length(); }
bool dirty(const TextBuffer& b) { return b.dirty; }
void set_dirty(TextBuffer& b, bool dirty) { b.dirty = dirty; }
int64_t caret(const TextBuffer& b) { return b.caret; }
bool has_selection(const TextBuffer& b) { return b.anchor != b.caret; }

std::pair<int64_t, int64_t> selection_range(const TextBuffer& b) {
  return {std::min(b.anchor, b.caret), std::max(b.anchor, b.caret)};
}

std::string selected_text(const TextBuffer& b) {
  auto [lo, hi] = selection_range(b);
  lo = std::max<int64_t>(lo, 0);
  hi = std::min(hi, length(b));
  if (hi <= lo) return {};
  return b.table.sub(lo, hi - lo);
}

void set_selection(TextBuffer& b, int64_t anchor, int64_t caret) {
  int64_t n = length(b);
  b.anchor = clamp(0, anchor, n);
  b.caret = clamp(0, caret, n);
}

int64_t scroll_line(const TextBuffer& b) { return b.scroll_line; }

void set_scroll_line(TextBuffer& b, int64_t n) {
  b.scroll_line = clamp(0, n, std::max<int64_t>(0, line_count(b) - 1));
}

int64_t line_count(const TextBuffer& b) { return static_cast<int64_t>(line_starts_of(b).size()); }

bool is_utf8_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

int64_t prev_utf8_boundary_buf(const Piece_table& t, int64_t pos) {
  pos = clamp(0, pos, t.length());
  if (pos <= 0) return 0;
  // Steps back at most four bytes: for a two-byte character ending at 2, i goes from 1, a
  // continuation byte, to 0. In a run of stray continuation bytes the walk stops at pos - 4.
  int64_t i = pos - 1;
  while (i > 0 && pos - i < 4 && is_utf8_cont(byte_at(t, i))) --i;
  return i;
}

int64_t next_utf8_boundary_buf(const Piece_table& t, int64_t pos) {
  int64_t n = t.length();
  pos = clamp(0, pos, n);
  if (pos >= n) return n;
  if (byte_at(t, pos) < 0x80) return pos + 1;
  int64_t j = pos + 1;
  while (j < n && j - pos < 4 && is_utf8_cont(byte_at(t, j))) ++j;
  return j;
}

int64_t snap_utf8_boundary_str(std::string_view text, int64_t pos) {
  if (pos <= 0 || pos >= size_of(text)) return pos;
  // Moves back at most three bytes, the distance from the last byte of a four-byte character to
  // its lead.
  int64_t i = pos;
  while (i > 0 && pos - i < 3 && is_utf8_cont(static_cast<unsigned char>(text[i]))) --i;
  return i;
}

std::vector<int64_t> build_line_starts(std::string_view text) {
  std::vector<int64_t> starts{0};
  int64_t n = size_of(text);
  int64_t from = 0;
  while (from < n) {
    int64_t i = find_lf(text, from, n);
    if (i >= n) break;
    starts.push_back(i + 1);
    from = i + 1;
  }
  return starts;
}

const std::vector<int64_t>& line_starts_of(const TextBuffer& b) {
  if (b.lines_rev != b.rev) {
    b.line_starts = build_line_starts(to_string(b));
    b.lines_rev = b.rev;
  }
  return b.line_starts;
}

int64_t line_index_for_pos(const std::vector<int64_t>& index, int64_t pos) {
  int64_t lo = 0, hi = static_cast<int64_t>(index.size()) - 1;
  // Finds the last start at or before pos. mid is rounded up, as otherwise lo = mid could repeat
  // forever once hi is lo + 1. With {0, 2, 4} and pos 3, mid 1 raises lo to 1, then mid 2 lowers
  // hi to 1.
  while (lo < hi) {
    int64_t mid = lo + (hi - lo + 1) / 2;
    if (index[mid] > pos)
      hi = mid - 1;
    else
      lo = mid;
  }
  return lo;
}

std::pair<int64_t, int64_t> pos_to_line_col_t(const TextBuffer& b, int64_t pos) {
  int64_t p = clamp(0, pos, length(b));
  const auto& index = line_starts_of(b);
  int64_t line = line_index_for_pos(index, p);
  return {line, p - index[line]};
}

std::pair<int64_t, int64_t> line_bounds_t(const TextBuffer& b, int64_t line) {
  const auto& index = line_starts_of(b);
  int64_t count = static_cast<int64_t>(index.size());
  int64_t n = length(b);
  if (line < 0) line = 0;
  if (line >= count) return {n, n};
  int64_t start = index[line];
  int64_t stop = line + 1 < count ? index[line + 1] - 1 : n;
  return {start, stop};
}

std::pair<int64_t, int64_t> pos_to_line_col(std::string_view text, int64_t pos) {
  int64_t p = clamp(0, pos, size_of(text));
  int64_t line = 0, line_start = 0;
  for (;;) {
    // The search stops before p, so a position on a line feed still belongs to the line which that
    // byte ends.
    int64_t i = find_lf(text, line_start, p);
    if (i >= p) break;
    ++line;
    line_start = i + 1;
  }
  return {line, p - line_start};
}

std::pair<int64_t, int64_t> line_bounds(std::string_view text, int64_t line) {
  int64_t n = size_of(text);
  int64_t start = 0;
  for (int64_t passed = 0; passed < line; ++passed) {
    int64_t i = find_lf(text, start, n);
    if (i >= n) return {n, n};
    start = i + 1;
  }
  return {start, find_lf(text, start, n)};
}

int64_t line_col_to_pos(std::string_view text, int64_t line, int64_t col) {
  auto [start, stop] = line_bounds(text, std::max<int64_t>(line, 0));
  return std::min(start + std::max<int64_t>(col, 0), stop);
}

void ensure_caret_visible(TextBuffer& b, int64_t visible) {
  int64_t n = std::max<int64_t>(visible, 1);
  int64_t line = pos_to_line_col_t(b, b.caret).first;
  // Scrolls by the least that shows the caret's line: with 10 lines visible from 0 and the caret
  // on 12, scroll_line becomes 12 - 10 + 1 = 3.
  if (line < b.scroll_line)
    b.scroll_line = line;
  else if (line >= b.scroll_line + n)
    b.scroll_line = std::max<int64_t>(0, line - n + 1);
}

bool is_word_or_path_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // This punctuation lets a double click inside src/main.cpp:12 take all of it.
  return std::string_view("#+-./:@\\_~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<char> matching_close(char c) {
  switch (c) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    default: return std::nullopt;
  }
}

std::optional<char> matching_open(char c) {
  switch (c) {
    case ')': return '(';
    case ']': return '[';
    case '}': return '{';
    case '>': return '<';
    default: return std::nullopt;
  }
}

void select_word_or_delim_at(TextBuffer& b, int64_t pos) {
  const std::string& t = to_string(b);
  int64_t n = size_of(t);
  if (n == 0) {
    b.anchor = b.caret = 0;
    return;
  }
  // A position at or past the end acts on the last byte.
  int64_t p = clamp(0, pos, n - 1);
  char c = t[p];
  if (auto close = matching_close(c)) {
    // depth counts nested openers of the same kind. In (a(b)c) from 0, the opener at 2 raises it,
    // the closer at 4 lowers it and the closer at 6 ends the scan, selecting 1..6. Without a
    // partner the selection runs to the end of the text.
    int64_t depth = 0, end = n;
    for (int64_t i = p + 1; i < n; ++i) {
      if (t[i] == c) {
        ++depth;
      } else if (t[i] == *close) {
        if (depth == 0) {
          end = i;
          break;
        }
        --depth;
      }
    }
    b.anchor = p + 1;
    b.caret = end;
  } else if (auto open = matching_open(c)) {
    // The mirrored scan: the selection starts after the partner, or at 0 when none is found, and
    // stops before the clicked closer.
    int64_t depth = 0, end = 0;
    for (int64_t i = p - 1; i >= 0; --i) {
      if (t[i] == c) {
        ++depth;
      } else if (t[i] == *open) {
        if (depth == 0) {
          end = i + 1;
          break;
        }
        --depth;
      }
    }
    b.anchor = end;
    b.caret = p;
  } else if (c == '"' || c == '\'' || c == '`') {
    // The quote is taken as the opening one and its partner is sought on the same line; without
    // one the selection is empty, just after the quote.
    int64_t end = p + 1;
    for (int64_t i = p + 1; i < n && t[i] != '\n'; ++i) {
      if (t[i] == c) {
        end = i;
        break;
      }
    }
    b.anchor = p + 1;
    b.caret = end;
  } else if (is_word_or_path_char(static_cast<unsigned char>(c))) {
    int64_t lo = p, hi = p + 1;
    while (lo > 0 && is_word_or_path_char(static_cast<unsigned char>(t[lo - 1]))) --lo;
    while (hi < n && is_word_or_path_char(static_cast<unsigned char>(t[hi]))) ++hi;
    b.anchor = lo;
    b.caret = hi;
  } else {
    auto [start, stop] = line_bounds(t, pos_to_line_col(t, p).first);
    b.anchor = start;
    b.caret = stop;
  }
}

void select_line_at(TextBuffer& b, int64_t pos) {
  auto [start, stop] = line_bounds_t(b, pos_to_line_col_t(b, pos).first);
  b.anchor = start;
  // stop is below the length only when a line feed ends the line, and then that byte is selected
  // too, so deleting the selection removes the line whole.
  b.caret = stop < length(b) ? stop + 1 : stop;
}

namespace {

// The lengths of the longest common prefix and, in what remains, the longest common suffix.
std::pair<size_t, size_t> common_ends(std::string_view old_text, std::string_view new_text) {
  // Whole blocks first: on a large text that is mostly unchanged the byte loops would dominate.
  constexpr size_t block = 64;
  size_t m = std::min(old_text.size(), new_text.size());
  size_t p = 0;
  while (p + block <= m && std::memcmp(old_text.data() + p, new_text.data() + p, block) == 0) p += block;
  while (p < m && old_text[p] == new_text[p]) ++p;
  size_t s = 0;
  // The suffix may use only the m - p bytes that the prefix left in the shorter text, so the two
  // never overlap: for "aa" and "aaa", p is 2 and s stays 0.
  while (s + block <= m - p &&
         std::memcmp(old_text.data() + old_text.size() - s - block, new_text.data() + new_text.size() - s - block,
                     block) == 0)
    s += block;
  while (s < m - p && old_text[old_text.size() - 1 - s] == new_text[new_text.size() - 1 - s]) ++s;
  return {p, s};
}

}  // namespace

String_delta compute_string_delta(std::string_view old_text, std::string_view new_text) {
  const auto [p, s] = common_ends(old_text, new_text);
  // "cat" to "cart" has prefix 2 and suffix 1, which gives {2, "", 1}.
  return {static_cast<int64_t>(p), std::string(old_text.substr(p, old_text.size() - s - p)),
          static_cast<int64_t>(new_text.size() - p - s)};
}

String_delta compute_string_delta_moving(std::string&& old_text, std::string_view new_text) {
  const auto [p, s] = common_ends(old_text, new_text);
  const auto inserted = static_cast<int64_t>(new_text.size() - p - s);
  // When most of the old text goes, its own storage becomes the removed part: a fresh copy of a
  // large text costs a page fault for every page it touches.
  if (old_text.size() - s - p < old_text.size() / 2)
    return {static_cast<int64_t>(p), old_text.substr(p, old_text.size() - s - p), inserted};
  // The tail is cut first, so the erase at the front shifts only the part that is kept.
  old_text.erase(old_text.size() - s);
  old_text.erase(0, p);
  return {static_cast<int64_t>(p), std::move(old_text), inserted};
}

void record_delta(TextBuffer& b, int64_t pos, std::string removed, int64_t inserted_len, int64_t anchor_before,
                  int64_t caret_before, int64_t anchor_after, int64_t caret_after) {
  // A change of nothing must not cost the redo list, which a recorded edit clears because its
  // entries describe a text that is gone.
  if (removed.empty() && inserted_len <= 0) return;
  push_bounded(b.undo, UndoEntry{pos, std::move(removed), inserted_len, anchor_before, caret_before, anchor_after,
                                 caret_after});
  b.redo.clear();
}

void apply_buf_replace(TextBuffer& b, int64_t lo, int64_t hi, std::string_view text) {
  // The bare edit beneath recorded edits, appends and undo: callers pass an ordered range inside
  // the text and look after selection, dirty and history themselves. Deleting first keeps lo right
  // for both steps. If apply gives no result, the table stays as it was.
  if (hi > lo) {
    if (auto t = b.table.apply(Piece_table::Delete{lo, hi - lo})) b.table = std::move(*t);
  }
  if (!text.empty()) {
    if (auto t = b.table.apply(Piece_table::Insert{lo, std::string(text)})) b.table = std::move(*t);
  }
  ++b.rev;
}

void replace_range_recorded(TextBuffer& b, int64_t a, int64_t b_pos, std::string_view text) {
  int64_t n = length(b);
  int64_t x = clamp(0, a, n), y = clamp(0, b_pos, n);
  int64_t lo = std::min(x, y), hi = std::max(x, y);
  // The old selection and the removed bytes have to be read before the text changes, since undo
  // restores both.
  int64_t anchor_before = b.anchor, caret_before = b.caret;
  std::string removed = b.table.sub(lo, hi - lo);
  apply_buf_replace(b, lo, hi, text);
  b.anchor = b.caret = lo + size_of(text);
  b.dirty = true;
  record_delta(b, lo, std::move(removed), size_of(text), anchor_before, caret_before, b.caret, b.caret);
}

void insert_text(TextBuffer& b, std::string_view text) {
  // Empty text still deletes a selection; with neither, returning early leaves dirty and rev
  // unchanged.
  if (text.empty() && !has_selection(b)) return;
  auto [lo, hi] = selection_range(b);
  replace_range_recorded(b, lo, hi, text);
}

void insert_newline_autoindent(TextBuffer& b) {
  int64_t lo = selection_range(b).first;
  auto [start, stop] = line_bounds_t(b, pos_to_line_col_t(b, lo).first);
  const std::string& t = to_string(b);
  std::string ins = "\n";
  // Copies only the blanks left of the insertion point: with the caret at 2 in a line indented by
  // four, the new line gets two.
  for (int64_t i = start; i < std::min(lo, stop) && (t[i] == ' ' || t[i] == '\t'); ++i) ins.push_back(t[i]);
  insert_text(b, ins);
}

void delete_selection_or(TextBuffer& b,
                         const std::function<std::optional<std::pair<int64_t, int64_t>>(int64_t)>& chooser) {
  if (has_selection(b)) {
    auto [lo, hi] = selection_range(b);
    replace_range_recorded(b, lo, hi, {});
    return;
  }
  // The chooser is asked only without a selection; no range means there is nothing to delete, as
  // for backspace at 0.
  if (auto range = chooser(b.caret)) replace_range_recorded(b, range->first, range->second, {});
}

void backspace(TextBuffer& b) {
  delete_selection_or(b, [&](int64_t c) -> std::optional<std::pair<int64_t, int64_t>> {
    if (c <= 0) return std::nullopt;
    return std::pair{prev_utf8_boundary_buf(b.table, c), c};
  });
}

void delete_forward(TextBuffer& b) {
  delete_selection_or(b, [&](int64_t c) -> std::optional<std::pair<int64_t, int64_t>> {
    if (c >= length(b)) return std::nullopt;
    return std::pair{c, next_utf8_boundary_buf(b.table, c)};
  });
}

std::optional<std::string> cut_selection(TextBuffer& b) {
  if (!has_selection(b)) return std::nullopt;
  std::string taken = selected_text(b);
  auto [lo, hi] = selection_range(b);
  replace_range_recorded(b, lo, hi, {});
  return taken;
}

void append_text(TextBuffer& b, std::string_view text, bool mark_dirty, bool record) {
  if (text.empty()) return;
  int64_t n = length(b);
  int64_t anchor_before = b.anchor, caret_before = b.caret;
  const int64_t rev_before = b.rev;
  // A growing panel is appended to again and again: the caches grow with it instead of being
  // rebuilt from the whole text each time.
  bool text_current = b.text_rev == rev_before;
  // to_string may have served the base without filling text_cache. It is copied before the table
  // changes, so that the append below extends the full old text.
  if (!text_current && b.table.is_whole_base()) {
    b.text_cache = b.table.base();
    text_current = true;
  }
  const bool lines_current = b.lines_rev == rev_before;
  if (text_current) b.text_cache.append(text);
  if (lines_current) {
    for (int64_t from = 0, m = size_of(text); from < m;) {
      int64_t i = find_lf(text, from, m);
      if (i >= m) break;
      // Offsets are shifted by the old length: appending "a\nb" to five bytes finds i = 1 and adds
      // a line start at 7.
      b.line_starts.push_back(n + i + 1);
      from = i + 1;
    }
  }
  apply_buf_replace(b, n, n, text);
  // Only a cache extended above gets the new stamp; a stale one keeps its old stamp and is rebuilt
  // on its next use.
  if (text_current) b.text_rev = b.rev;
  if (lines_current) b.lines_rev = b.rev;
  int64_t end = length(b);
  b.anchor = b.caret = end;
  if (mark_dirty) b.dirty = true;
  if (record) record_delta(b, n, {}, size_of(text), anchor_before, caret_before, end, end);
}

void set_string(TextBuffer& b, std::string text, bool dirty, bool record, std::optional<int64_t> caret) {
  int64_t c = clamp(0, caret.value_or(b.caret), size_of(text));
  // The delta needs the old text, so it is taken before the table is replaced. An equal text
  // records nothing and keeps the redo list, though rev still advances.
  if (record) {
    const std::string& old_text = to_string(b);
    if (old_text != text) {
      String_delta d = compute_string_delta(old_text, text);
      record_delta(b, d.pos, std::move(d.removed), d.inserted_len, b.anchor, b.caret, c, c);
    }
  }
  // The swap gives up the storage of a cache that goes stale here. old_text may refer to it and
  // must not be used from this point on.
  std::string().swap(b.text_cache);
  b.table = Piece_table::of_string(std::move(text));
  ++b.rev;
  b.anchor = b.caret = c;
  b.dirty = dirty;
}

bool undo(TextBuffer& b) { return step_history(b, b.undo, b.redo); }
bool redo(TextBuffer& b) { return step_history(b, b.redo, b.undo); }

void move_caret(TextBuffer& b, const CaretMotion& motion, bool extend) {
  auto [lo, hi] = selection_range(b);
  int64_t target = b.caret;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, CaretMotion::Left>) {
          // Without extend, a selection collapses to its end on the side of the motion instead of
          // moving by a character.
          target = !extend && has_selection(b) ? lo : prev_utf8_boundary_buf(b.table, b.caret);
        } else if constexpr (std::is_same_v<M, CaretMotion::Right>) {
          target = !extend && has_selection(b) ? hi : next_utf8_boundary_buf(b.table, b.caret);
        } else if constexpr (std::is_same_v<M, CaretMotion::Home>) {
          target = line_bounds_t(b, pos_to_line_col_t(b, b.caret).first).first;
        } else if constexpr (std::is_same_v<M, CaretMotion::End>) {
          target = line_bounds_t(b, pos_to_line_col_t(b, b.caret).first).second;
        } else if constexpr (std::is_same_v<M, CaretMotion::Up>) {
          auto line = pos_to_line_col_t(b, b.caret).first;
          target = line == 0 ? 0 : same_column_on(b, line - 1, column_at(b, b.caret));
        } else if constexpr (std::is_same_v<M, CaretMotion::Down>) {
          auto line = pos_to_line_col_t(b, b.caret).first;
          target = line >= line_count(b) - 1 ? length(b) : same_column_on(b, line + 1, column_at(b, b.caret));
        } else if constexpr (std::is_same_v<M, CaretMotion::Page_down>) {
          int64_t k = std::max<int64_t>(m.lines, 1);
          int64_t last = std::max<int64_t>(0, line_count(b) - 1);
          b.scroll_line = std::min(last, b.scroll_line + k);
          auto line = pos_to_line_col_t(b, b.caret).first;
          target = same_column_on(b, std::min(last, line + k), column_at(b, b.caret));
        } else {
          // A motion kind added without its own branch fails to compile here instead of acting as
          // Page_up.
          static_assert(std::is_same_v<M, CaretMotion::Page_up>);
          int64_t k = std::max<int64_t>(m.lines, 1);
          b.scroll_line = std::max<int64_t>(0, b.scroll_line - k);
          auto line = pos_to_line_col_t(b, b.caret).first;
          target = same_column_on(b, std::max<int64_t>(0, line - k), column_at(b, b.caret));
        }
      },
      motion.kind);
  b.caret = clamp(0, target, length(b));
  // With extend the anchor stays, and the selection spans from it to the new caret.
  if (!extend) b.anchor = b.caret;
}

}  // namespace mox_workspace::Kesti_text
