#pragma once
// The editable text of every tag bar and panel body: a piece table with anchor and caret (the
// selection lies between them), first visible line, unsaved-changes flag, and bounded undo and redo
// histories. Positions are byte offsets; every offset, line and column handed in is clamped to the
// text, never rejected. Caret motion and deletion step over whole UTF-8 sequences recognised by
// their continuation bytes, without requiring valid UTF-8.
//
// A buffer is mutable, has no lock and is used by one thread at a time.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mox_workspace/persistent_text.hpp"

namespace mox_workspace::Kesti_text {

// Each list keeps at most this many entries, newest first.
inline constexpr size_t undo_limit = 128;

// One replacement of a byte range. Stepping back through it replaces the `inserted_len` bytes at
// `pos` by `removed`, then restores `anchor_before` and `caret_before`.
struct UndoEntry {
  int64_t pos = 0;
  std::string removed;
  int64_t inserted_len = 0;
  int64_t anchor_before = 0;
  int64_t caret_before = 0;
  int64_t anchor_after = 0;
  int64_t caret_after = 0;
  bool operator==(const UndoEntry&) const = default;
};

struct TextBuffer {
  Piece_table table = Piece_table::empty();
  int64_t rev = 1;
  // Both caches are keyed to `rev`: an append extends them, any other change has them rebuilt on
  // the first read after it. While the table is still its original text, that text is read in
  // place and `text_cache` stays empty.
  mutable int64_t text_rev = 0;
  mutable std::string text_cache;
  mutable int64_t lines_rev = -1;
  mutable std::vector<int64_t> line_starts{0};
  int64_t anchor = 0;
  int64_t caret = 0;
  int64_t scroll_line = 0;
  bool dirty = false;
  std::deque<UndoEntry> undo;
  std::deque<UndoEntry> redo;
};

struct CaretMotion {
  struct Left {};
  struct Right {};
  struct Up {};
  struct Down {};
  struct Home {};
  struct End {};
  struct Page_up {
    int64_t lines = 1;
  };
  struct Page_down {
    int64_t lines = 1;
  };
  using Kind = std::variant<Left, Right, Up, Down, Home, End, Page_up, Page_down>;
  Kind kind;
  template <class M>
    requires std::is_constructible_v<Kind, M>
  CaretMotion(M m) : kind(m) {}
};

TextBuffer of_string(std::string text, bool dirty = false, bool caret_at_end = false);

int64_t rev(const TextBuffer& b);
bool is_valid_utf8(std::string_view s);
// Code points as simdutf counts them; the byte length for invalid UTF-8.
size_t utf8_codepoints(std::string_view s);

// Replaces the whole text; without `caret` the current caret is kept (clamped). With `record` and
// a different text, the changed middle part becomes one undo entry. `dirty` is set to the argument.
void set_string(TextBuffer& b, std::string text, bool dirty = false, bool record = false,
                std::optional<int64_t> caret = std::nullopt);
void append_text(TextBuffer& b, std::string_view text, bool mark_dirty = false, bool record = false);

// The whole text, built once per revision.
const std::string& to_string(const TextBuffer& b);
int64_t length(const TextBuffer& b);
bool dirty(const TextBuffer& b);
void set_dirty(TextBuffer& b, bool dirty);
int64_t caret(const TextBuffer& b);
std::pair<int64_t, int64_t> selection_range(const TextBuffer& b);
std::string selected_text(const TextBuffer& b);
void set_selection(TextBuffer& b, int64_t anchor, int64_t caret);
int64_t scroll_line(const TextBuffer& b);
void set_scroll_line(TextBuffer& b, int64_t n);
int64_t line_count(const TextBuffer& b);

// These two take the text itself (callers pass to_string of the buffer) and keep no cache.
std::pair<int64_t, int64_t> pos_to_line_col(std::string_view text, int64_t pos);
int64_t line_col_to_pos(std::string_view text, int64_t line, int64_t col);

void ensure_caret_visible(TextBuffer& b, int64_t visible);
// Double click: the inside of a bracket pair or quotes, a word or path, or else the line.
void select_word_or_delim_at(TextBuffer& b, int64_t pos);

void insert_text(TextBuffer& b, std::string_view text);
void insert_newline_autoindent(TextBuffer& b);
void backspace(TextBuffer& b);
void delete_forward(TextBuffer& b);
std::optional<std::string> cut_selection(TextBuffer& b);
void move_caret(TextBuffer& b, const CaretMotion& motion, bool extend);
bool undo(TextBuffer& b);
bool redo(TextBuffer& b);

// ---- Operations shared by the text modules built on the buffer (addresses, Edit, click tokens,
// Markdown selection); not meant for callers outside the workspace model.

struct String_delta {
  int64_t pos = 0;
  std::string removed;
  int64_t inserted_len = 0;
  bool operator==(const String_delta&) const = default;
};

int64_t clamp(int64_t lo, int64_t x, int64_t hi);
bool has_selection(const TextBuffer& b);
bool is_utf8_cont(unsigned char c);
int64_t prev_utf8_boundary_buf(const Piece_table& t, int64_t pos);
int64_t next_utf8_boundary_buf(const Piece_table& t, int64_t pos);
int64_t snap_utf8_boundary_str(std::string_view text, int64_t pos);
std::vector<int64_t> build_line_starts(std::string_view text);
const std::vector<int64_t>& line_starts_of(const TextBuffer& b);
int64_t line_index_for_pos(const std::vector<int64_t>& index, int64_t pos);
std::pair<int64_t, int64_t> pos_to_line_col_t(const TextBuffer& b, int64_t pos);
std::pair<int64_t, int64_t> line_bounds_t(const TextBuffer& b, int64_t line);
std::pair<int64_t, int64_t> line_bounds(std::string_view text, int64_t line);
void select_line_at(TextBuffer& b, int64_t pos);
bool is_word_or_path_char(unsigned char c);
std::optional<char> matching_open(char c);
std::optional<char> matching_close(char c);
String_delta compute_string_delta(std::string_view old_text, std::string_view new_text);
// The same, with the old text's storage taken over for the removed part where that saves a copy.
String_delta compute_string_delta_moving(std::string&& old_text, std::string_view new_text);
void record_delta(TextBuffer& b, int64_t pos, std::string removed, int64_t inserted_len, int64_t anchor_before,
                  int64_t caret_before, int64_t anchor_after, int64_t caret_after);
void apply_buf_replace(TextBuffer& b, int64_t lo, int64_t hi, std::string_view text);
void replace_range_recorded(TextBuffer& b, int64_t a, int64_t b_pos, std::string_view text);
void delete_selection_or(TextBuffer& b,
                         const std::function<std::optional<std::pair<int64_t, int64_t>>(int64_t)>& chooser);

}  // namespace mox_workspace::Kesti_text
