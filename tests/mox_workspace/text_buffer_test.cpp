/*
 * Checks the text buffer through its free functions: editing, undo and redo, caret motion,
 * scrolling, line lookup, selection by click and the delta between two texts. Most tests are
 * tables whose rows build a new buffer, set the selection, run one operation and compare text,
 * selection or the unsaved mark. Positions are byte offsets, and a selection is an anchor and a
 * caret in either order. Two tests check against an independent result: the caches against ones
 * rebuilt from the table, and long random histories against a plain string.
 */
#include "mox_workspace/text_buffer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

namespace kt = mox_workspace::Kesti_text;
using kt::CaretMotion;

// Keeps the direction of the selection, anchor first, whereas selection_range gives the lower end
// first. Tests of extending need to see which end moved.
std::pair<int64_t, int64_t> sel(const kt::TextBuffer& b) { return {b.anchor, b.caret}; }

TEST(TextBuffer, CreationAndCaches) {
  auto e = kt::of_string("");
  EXPECT_EQ(kt::length(e), 0);
  EXPECT_EQ(kt::line_count(e), 1);
  EXPECT_EQ(kt::caret(e), 0);
  auto b = kt::of_string("abc\ndef\n", false, true);
  // The third argument of of_string puts the caret at the end of the text; without it the caret
  // starts at 0.
  EXPECT_EQ(kt::caret(b), 8);
  EXPECT_EQ(kt::rev(b), 1);
  // A line feed at the end opens one more, empty line, so 8 bytes with two line feeds make three
  // lines, the last with bounds 8 and 8.
  EXPECT_EQ(kt::line_count(b), 3);
  EXPECT_EQ(kt::line_bounds_t(b, 2), (std::pair<int64_t, int64_t>{8, 8}));
  kt::insert_text(b, "x");
  EXPECT_EQ(kt::rev(b), 2);
  const std::string& first = kt::to_string(b);
  EXPECT_EQ(first, "abc\ndef\nx");
  // Compares addresses, not contents: a second read with no edit between must return the same
  // stored string instead of building another.
  EXPECT_EQ(&first, &kt::to_string(b));  // one copy per revision
  EXPECT_EQ(kt::line_count(b), 3);
  EXPECT_TRUE(kt::is_valid_utf8("h\xC3\xA9"));
  EXPECT_FALSE(kt::is_valid_utf8("\xC3"));
  EXPECT_EQ(kt::utf8_codepoints("h\xC3\xA9"), 2u);
  // Bytes that are not valid UTF-8 count as one character each, so counting works on any input.
  EXPECT_EQ(kt::utf8_codepoints("a\xFF\xFF"), 3u);
}

// The text and line index a buffer serves after any mix of appends, reads and other changes are
// the ones built afresh from its table.
TEST(TextBuffer, CachesAfterAppendsEqualFreshOnes) {
  // Read fills the stored text and line index, so that a following change meets caches that are
  // already built.
  enum class Op { Append, Read, Insert, SetString, Undo };
  struct Step {
    Op op;
    std::string text;
  };
  struct Case {
    const char* name;
    std::string initial;
    std::vector<Step> steps;
  } cases[] = {
      {"appends to an unread original",
       "ab\ncd",
       {{Op::Append, "x"}, {Op::Append, "\n"}, {Op::Read, ""}, {Op::Append, "e\nf\n\n"}}},
      {"appends after reads",
       "one\ntwo\n",
       {{Op::Read, ""}, {Op::Append, "3\n4"}, {Op::Append, ""}, {Op::Append, "\n"}, {Op::Read, ""},
        {Op::Append, "five"}}},
      {"appends after an edit in the middle",
       "a\nb\nc",
       {{Op::Read, ""}, {Op::Insert, "\n\n"}, {Op::Append, "d\n"}, {Op::Read, ""}, {Op::Append, "e"}}},
      {"appends after the whole text is set",
       "old\n",
       {{Op::Read, ""}, {Op::SetString, "new\ntext"}, {Op::Append, "\nz"}, {Op::Read, ""}, {Op::Append, "\n"}}},
      {"appends undone", "x\n", {{Op::Read, ""}, {Op::Append, "y\n"}, {Op::Append, "z"}, {Op::Undo, ""},
                                 {Op::Append, "\nw"}, {Op::Undo, ""}, {Op::Undo, ""}}},
      {"appends to an empty buffer", "", {{Op::Append, "\n"}, {Op::Read, ""}, {Op::Append, "\n\n"}}},
  };
  for (auto& c : cases) {
    auto b = kt::of_string(c.initial);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.op) {
        case Op::Append: kt::append_text(b, s.text, true, true); break;
        case Op::Read:
          (void)kt::to_string(b);
          (void)kt::line_count(b);
          break;
        case Op::Insert:
          // Puts the insertion after the first byte, so the line starts behind it have to shift.
          kt::set_selection(b, 1, 1);
          kt::insert_text(b, s.text);
          break;
        case Op::SetString: kt::set_string(b, s.text); break;
        case Op::Undo: kt::undo(b); break;
      }
      // Taken straight from the table, past the stored copy, so it can serve as the reference. The
      // comparisons below read both caches as well, so from the second step on each change starts
      // with them filled.
      const std::string fresh = b.table.to_string();
      EXPECT_EQ(kt::to_string(b), fresh) << c.name << ", step " << i;
      EXPECT_EQ(kt::line_starts_of(b), kt::build_line_starts(fresh)) << c.name << ", step " << i;
    }
  }
}

TEST(TextBuffer, LineAndColumnMapping) {
  std::string t = "ab\ncdef\n";
  struct Pos {
    int64_t pos, line, col;
  } pos_cases[] = {{-3, 0, 0}, {0, 0, 0}, {2, 0, 2}, {3, 1, 0}, {7, 1, 4}, {8, 2, 0}, {99, 2, 0}};
  auto b = kt::of_string(t);
  for (auto& c : pos_cases) {
    EXPECT_EQ(kt::pos_to_line_col(t, c.pos), (std::pair{c.line, c.col})) << c.pos;
    // The string version and the buffer version, which takes the buffer instead of its text, must
    // agree on each position.
    EXPECT_EQ(kt::pos_to_line_col_t(b, c.pos), (std::pair{c.line, c.col})) << c.pos;
  }
  struct Lc {
    // Line and column are clamped separately. {1, 10} stops at 7, before the line feed of "cdef",
    // and {5, 0} lands on the empty last line at 8.
    int64_t line, col, pos;
  } lc_cases[] = {{0, 1, 1}, {1, 10, 7}, {5, 0, 8}, {-1, 1, 1}, {1, -4, 3}};
  for (auto& c : lc_cases) EXPECT_EQ(kt::line_col_to_pos(t, c.line, c.col), c.pos) << c.line << "," << c.col;
  EXPECT_EQ(kt::pos_to_line_col("abc", 99), (std::pair<int64_t, int64_t>{0, 3}));
  // Line bounds leave out the line feed: "cdef" runs from 3 to 7 while the next line starts at 8.
  EXPECT_EQ(kt::line_bounds(t, 1), (std::pair<int64_t, int64_t>{3, 7}));
  EXPECT_EQ(kt::line_bounds(t, 9), (std::pair<int64_t, int64_t>{8, 8}));
  EXPECT_EQ(kt::line_bounds_t(b, -2), (std::pair<int64_t, int64_t>{0, 2}));
  EXPECT_EQ(kt::line_bounds_t(b, 3), (std::pair<int64_t, int64_t>{8, 8}));
  EXPECT_EQ(kt::build_line_starts(t), (std::vector<int64_t>{0, 3, 8}));
}

TEST(TextBuffer, TypingUndoRedo) {
  auto b = kt::of_string("x");
  kt::set_selection(b, 1, 1);
  for (const char* s : {"a", "b", "c"}) kt::insert_text(b, s);
  EXPECT_EQ(kt::to_string(b), "xabc");
  // Typed characters are not merged into one history entry; each insert_text is undone on its own.
  EXPECT_EQ(b.undo.size(), 3u);
  EXPECT_TRUE(kt::dirty(b));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(kt::undo(b));
  EXPECT_FALSE(kt::undo(b));
  EXPECT_EQ(kt::to_string(b), "x");
  // Undo brings back the caret as well as the text, here to where it stood before the first
  // insertion.
  EXPECT_EQ(sel(b), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_TRUE(kt::redo(b));
  EXPECT_TRUE(kt::redo(b));
  EXPECT_EQ(kt::to_string(b), "xab");
  EXPECT_EQ(kt::caret(b), 3);
  // One redo, the "c", is still waiting here. A new edit must drop it, because its position refers
  // to a text that no longer follows.
  kt::insert_text(b, "!");
  EXPECT_TRUE(b.redo.empty());
  EXPECT_FALSE(kt::redo(b));
  EXPECT_EQ(kt::to_string(b), "xab!");
}

// The unsaved mark: each operation run on a clean buffer that has one edit to undo and one to redo.
// Undo and redo set it, even when they come back to the text last saved; only set_string and
// set_dirty clear it.
TEST(TextBuffer, WhatSetsTheUnsavedMark) {
  using Op = std::function<void(kt::TextBuffer&)>;
  // The dirty field is the mark expected after op has run on the prepared buffer.
  struct Case {
    const char* name;
    Op op;
    bool dirty;
  } cases[] = {
      {"insert_text", [](auto& b) { kt::insert_text(b, "x"); }, true},
      {"insert_newline_autoindent", [](auto& b) { kt::insert_newline_autoindent(b); }, true},
      {"backspace", [](auto& b) { kt::backspace(b); }, true},
      {"delete_forward", [](auto& b) { kt::set_selection(b, 0, 0); kt::delete_forward(b); }, true},
      {"cut_selection", [](auto& b) { kt::set_selection(b, 0, 2); (void)kt::cut_selection(b); }, true},
      {"undo back to the saved text", [](auto& b) { ASSERT_TRUE(kt::undo(b)); }, true},
      {"redo", [](auto& b) { ASSERT_TRUE(kt::redo(b)); }, true},
      {"undo then redo", [](auto& b) { kt::undo(b); kt::redo(b); }, true},
      {"append_text marking", [](auto& b) { kt::append_text(b, "!", true); }, true},
      {"append_text", [](auto& b) { kt::append_text(b, "!"); }, false},
      {"set_string recorded", [](auto& b) { kt::set_string(b, "other", false, true); }, false},
      {"set_string dirty", [](auto& b) { kt::set_string(b, "other", true); }, true},
      {"set_dirty", [](auto& b) { kt::set_dirty(b, true); }, true},
      {"selection and caret", [](auto& b) { kt::set_selection(b, 0, 3); kt::move_caret(b, CaretMotion{CaretMotion::Right{}}, false); }, false},
      {"backspace at 0", [](auto& b) { kt::set_selection(b, 0, 0); kt::backspace(b); }, false},
      {"undo and redo of nothing", [](auto& b) { b.undo.clear(); b.redo.clear(); kt::undo(b); kt::redo(b); }, false},
  };
  for (const auto& c : cases) {
    auto b = kt::of_string("saved");
    // Without this the caret would be at 0 and the insertions would go in front of "saved".
    kt::set_selection(b, 5, 5);
    kt::insert_text(b, "!");
    kt::insert_text(b, "?");
    ASSERT_TRUE(kt::undo(b));
    // Has to come after the undo, which sets the mark itself.
    kt::set_dirty(b, false);  // saved as "saved!": one edit to undo, one to redo
    c.op(b);
    EXPECT_EQ(kt::dirty(b), c.dirty) << c.name;
  }
}

TEST(TextBuffer, HistoryKeepsTheNewest128) {
  auto b = kt::of_string("");
  // Two insertions more than the history holds. The two oldest entries are dropped, so undoing all
  // that is left stops at "aa" and not at the empty text.
  for (int i = 0; i < 130; ++i) kt::insert_text(b, "a");
  int undone = 0;
  while (kt::undo(b)) ++undone;
  EXPECT_EQ(undone, 128);
  EXPECT_EQ(kt::to_string(b), "aa");
  EXPECT_EQ(b.redo.size(), 128u);
}

TEST(TextBuffer, EditsThatChangeNothingRecordNothing) {
  auto b = kt::of_string("abc");
  // Four edits with nothing to do: an empty insertion, a backspace at 0, a forward delete at the
  // end and an empty append. The append asks for both the mark and a history entry and must still
  // get neither.
  kt::insert_text(b, "");
  kt::backspace(b);
  kt::set_selection(b, 3, 3);
  kt::delete_forward(b);
  kt::append_text(b, "", true, true);
  EXPECT_TRUE(b.undo.empty());
  EXPECT_FALSE(kt::dirty(b));
  EXPECT_EQ(kt::cut_selection(b), std::nullopt);
  kt::set_selection(b, 1, 3);
  // Inserting nothing over a selection is a real edit: it deletes bytes 1 to 3 and leaves one
  // entry to undo.
  kt::insert_text(b, "");
  EXPECT_EQ(kt::to_string(b), "a");
  EXPECT_EQ(b.undo.size(), 1u);
  kt::set_selection(b, 0, 1);
  EXPECT_EQ(kt::cut_selection(b), "a");
  EXPECT_EQ(kt::to_string(b), "");
}

TEST(TextBuffer, Utf8Deletion) {
  struct Case {
    std::string text;
    int64_t caret;
    bool forward;
    std::string after;
  } cases[] = {
      {"a\xF0\x9F\x98\x80", 5, false, "a"},   // 4-byte character
      {"xa\x80", 3, false, "x"},               // a lone continuation byte goes with the letter before it
      {"\xC3\xA9z", 0, true, "z"},             // 2-byte character forward
      {"\xFFz", 0, true, "z"},                 // an invalid byte is one character
      {"\xE2\x82\xAC", 2, false, "\xAC"},      // from inside a character back to its start
  };
  for (auto& c : cases) {
    auto b = kt::of_string(c.text);
    // The caret may be set inside a character and is not moved to its edge, which the last row
    // relies on: backspace from 2 removes two bytes of three.
    kt::set_selection(b, c.caret, c.caret);
    c.forward ? kt::delete_forward(b) : kt::backspace(b);
    EXPECT_EQ(kt::to_string(b), c.after) << c.text;
  }
}

TEST(TextBuffer, CaretMotion) {
  // Lines start at 0, 13 and 17, and the text ends at 23. Each euro sign takes three bytes, so on
  // the last line the columns 0, 1 and 2 are at 17, 20 and 23.
  std::string text = "0123456789ab\nxyz\n\xE2\x82\xAC\xE2\x82\xAC";
  // Left and right without extend collapse a selection to its lower or upper end instead of moving
  // from the caret. Up on the first line goes to 0 and down on the last line to the end of the
  // text, but a page down that runs past the end stops on the last line and keeps the column. A
  // page of 0 lines still moves by one.
  struct Case {
    const char* name;
    int64_t anchor, caret;
    CaretMotion motion;
    bool extend;
    int64_t want_anchor, want_caret;
  } cases[] = {
      {"left collapses", 2, 5, CaretMotion::Left{}, false, 2, 2},
      {"left extends", 2, 5, CaretMotion::Left{}, true, 2, 4},
      {"right collapses", 5, 2, CaretMotion::Right{}, false, 5, 5},
      {"up from first line", 4, 4, CaretMotion::Up{}, false, 0, 0},
      {"down from last line", 18, 18, CaretMotion::Down{}, false, 23, 23},
      {"down onto short line", 10, 10, CaretMotion::Down{}, false, 16, 16},
      // A column is a character, as the grid draws it: column 2 of "€€" is after both.
      {"down keeps the column, not the byte", 15, 15, CaretMotion::Down{}, false, 23, 23},
      {"up keeps the column", 20, 20, CaretMotion::Up{}, false, 14, 14},
      {"home", 15, 15, CaretMotion::Home{}, true, 15, 13},
      {"end", 14, 14, CaretMotion::End{}, false, 16, 16},
      {"page down 0", 1, 1, CaretMotion::Page_down{0}, false, 14, 14},
      {"page down past end", 1, 1, CaretMotion::Page_down{9}, false, 20, 20},
      {"page up", 20, 20, CaretMotion::Page_up{2}, false, 1, 1},
  };
  for (auto& c : cases) {
    auto b = kt::of_string(text);
    kt::set_selection(b, c.anchor, c.caret);
    kt::move_caret(b, c.motion, c.extend);
    EXPECT_EQ(sel(b), (std::pair{c.want_anchor, c.want_caret})) << c.name;
  }
  auto b = kt::of_string(text);
  kt::move_caret(b, CaretMotion::Page_down{0}, false);
  EXPECT_EQ(kt::scroll_line(b), 1);
  kt::move_caret(b, CaretMotion::Page_up{5}, false);
  EXPECT_EQ(kt::scroll_line(b), 0);
}

TEST(TextBuffer, Scrolling) {
  auto b = kt::of_string("a\nb\nc\nd\ne");
  kt::set_scroll_line(b, 99);
  EXPECT_EQ(kt::scroll_line(b), 4);
  kt::set_selection(b, 0, 0);
  kt::ensure_caret_visible(b, 0);
  EXPECT_EQ(kt::scroll_line(b), 0);
  kt::set_selection(b, 6, 6);  // line 3
  kt::ensure_caret_visible(b, 2);
  EXPECT_EQ(kt::scroll_line(b), 2);
  // A height of 0 is treated as one visible line, so the caret's own line comes to the top.
  kt::ensure_caret_visible(b, 0);
  EXPECT_EQ(kt::scroll_line(b), 3);
  auto e = kt::of_string("");
  // An empty text still has one line, which leaves 0 as the only scroll position.
  kt::set_scroll_line(e, 3);
  EXPECT_EQ(kt::scroll_line(e), 0);
}

TEST(TextBuffer, DoubleClick) {
  // A click on a bracket selects what lies between it and its partner, counting nested pairs,
  // without the brackets. With no partner the selection runs to the end or the start of the text,
  // across lines. Quotes pair only within their line, so an opening quote whose partner is on the
  // next line leaves an empty selection after it. A click on a space takes the line without its
  // line feed.
  struct Case {
    const char* name;
    std::string text;
    int64_t pos;
    int64_t anchor, caret;
  } cases[] = {
      {"nested brackets", "f(a(b)c) d", 1, 2, 7},
      {"unmatched open", "x[abc\nd", 1, 2, 7},
      {"closing without partner", "ab\ncd)e", 5, 0, 5},
      {"closing bracket", "f(a(b)c) d", 7, 2, 7},
      {"quote without partner", "say \"hi\nthere\"", 4, 5, 5},
      {"quoted", "say 'hi' x", 4, 5, 7},
      {"space selects the line", "one\nab cd\nx", 6, 4, 9},
      {"path", "see src/a.b/c.ml:12: here", 6, 4, 20},
      {"beyond the end", "ab cd", 99, 3, 5},
      {"empty text", "", 3, 0, 0},
  };
  for (auto& c : cases) {
    auto b = kt::of_string(c.text);
    kt::select_word_or_delim_at(b, c.pos);
    EXPECT_EQ(sel(b), (std::pair{c.anchor, c.caret})) << c.name;
  }
  auto b = kt::of_string("ab\ncd");
  // Unlike the double click on a space, this includes the line feed: 0 to 3 for "ab". The last
  // line has none and ends with the text.
  kt::select_line_at(b, 1);
  EXPECT_EQ(sel(b), (std::pair<int64_t, int64_t>{0, 3}));
  kt::select_line_at(b, 4);
  EXPECT_EQ(sel(b), (std::pair<int64_t, int64_t>{3, 5}));
}

TEST(TextBuffer, AutoindentCopiesTheIndentBeforeTheCaret) {
  struct Case {
    int64_t caret;
    std::string want;
  } cases[] = {{7, "x\n  \tab\n  \t"}, {3, "x\n \n  \tab"}};
  // Only the indent left of the caret is copied. At 3 the caret has one space before it, so the
  // new line gets that one space, followed by the space and tab that were to its right.
  for (auto& c : cases) {
    auto b = kt::of_string("x\n  \tab");
    kt::set_selection(b, c.caret, c.caret);
    kt::insert_newline_autoindent(b);
    EXPECT_EQ(kt::to_string(b), c.want) << c.caret;
  }
}

TEST(TextBuffer, SetStringAndAppend) {
  auto b = kt::of_string("hello brave world", true);
  kt::set_selection(b, 3, 3);
  // The fourth argument records the change as one edit. Only the differing middle is stored:
  // "hello " and " world" are shared, so the entry starts at 6, removes "brave" and inserts 3
  // bytes.
  kt::set_string(b, "hello new world", false, true);
  ASSERT_EQ(b.undo.size(), 1u);
  EXPECT_EQ(b.undo.front().pos, 6);
  EXPECT_EQ(b.undo.front().removed, "brave");
  EXPECT_EQ(b.undo.front().inserted_len, 3);
  EXPECT_FALSE(kt::dirty(b));
  EXPECT_TRUE(kt::undo(b));
  EXPECT_EQ(kt::to_string(b), "hello brave world");

  kt::set_selection(b, 9, 9);
  // The caret at 9 lies beyond the new text and is clamped to 3. The undo above set the unsaved
  // mark, and this call clears it.
  kt::set_string(b, "abc");
  EXPECT_EQ(kt::caret(b), 3);
  EXPECT_FALSE(kt::dirty(b));
  EXPECT_EQ(b.undo.size(), 0u);

  // The third argument sets the unsaved mark and the fourth records an undo entry. The caret stood
  // at the end and moves on with the new text to 7.
  kt::append_text(b, "\ndef", true, true);
  EXPECT_EQ(kt::to_string(b), "abc\ndef");
  EXPECT_EQ(kt::caret(b), 7);
  EXPECT_TRUE(kt::dirty(b));
  EXPECT_TRUE(kt::undo(b));
  EXPECT_EQ(kt::to_string(b), "abc");
  // The common start is matched first, and the common end may not reuse its bytes. "aa" takes up
  // the whole new text, which leaves the last "a" as removed at 2.
  EXPECT_EQ(kt::compute_string_delta("aaa", "aa"), (kt::String_delta{2, "a", 0}));
  EXPECT_EQ(kt::compute_string_delta("abXcd", "abYYcd"), (kt::String_delta{2, "X", 2}));
}

// The delta of long texts, whose common ends are compared a block at a time: the changed middle
// must come out exact whichever side of a block edge the change falls on.
TEST(TextBuffer, DeltaOfLongTexts) {
  // Positions on, just before and just after multiples of 64, along with both ends of the text. A
  // cut of 0 is a pure insertion.
  for (size_t at : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 500u, 999u}) {
    for (size_t cut : {0u, 1u, 64u, 130u}) {
      std::string old_text(1000, 'a');
      // The letters repeat every 7 bytes, which does not divide 64, so blocks compared at a wrong
      // offset do not match by chance.
      for (size_t i = 0; i < old_text.size(); ++i) old_text[i] = static_cast<char>('a' + i % 7);
      // Near the end less than the full cut is left: at 999 with a cut of 130 only one byte is
      // removed.
      const size_t n = std::min(cut, old_text.size() - at);
      std::string new_text = old_text.substr(0, at) + "XY" + old_text.substr(at + n);
      kt::String_delta d = kt::compute_string_delta(old_text, new_text);
      // Applies the delta by hand, with the inserted bytes taken from new_text, since the delta
      // holds only their length.
      std::string rebuilt = old_text.substr(0, static_cast<size_t>(d.pos)) +
                            new_text.substr(static_cast<size_t>(d.pos), static_cast<size_t>(d.inserted_len)) +
                            old_text.substr(static_cast<size_t>(d.pos) + d.removed.size());
      EXPECT_EQ(rebuilt, new_text) << "at " << at << " cut " << cut;
      EXPECT_EQ(old_text.substr(static_cast<size_t>(d.pos), d.removed.size()), d.removed);
      // Rebuilding alone would also succeed for a delta that replaces the whole text. X and Y do
      // not occur in old_text, so the common ends stop at the change and the removed part stays
      // small.
      EXPECT_LE(d.removed.size(), n + 2) << "at " << at << " cut " << cut;
      // The moving version gets a copy of its own, so old_text stays intact whatever is done with
      // the argument.
      EXPECT_EQ(kt::compute_string_delta_moving(std::string(old_text), new_text), d) << "at " << at << " cut " << cut;
    }
  }
  const std::string same(4096, 'q');
  // For equal texts the common start is the whole text, so the position is its length and nothing
  // is removed or inserted.
  EXPECT_EQ(kt::compute_string_delta(same, same), (kt::String_delta{4096, "", 0}));
}

// Random edits, selections, undo and redo against a plain string model with its own history.
TEST(TextBuffer, RandomEditsMatchAStringModel) {
  // The fixed seed repeats the same run, so a failing step can be reached again.
  std::mt19937_64 rng(777);
  const std::string alphabet[] = {"a", "b", "\n", " ", "\xC3\xA9", "\xE2\x82\xAC", "xyz"};
  // UTF-8 continuation bytes have 10 as their top two bits.
  auto cont = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  for (int round = 0; round < 10; ++round) {
    auto b = kt::of_string("start\ntext\n");
    std::string model = kt::to_string(b);
    // Whole texts are kept instead of edits, so the model shares none of the buffer's position
    // arithmetic.
    std::vector<std::string> undo_stack, redo_stack;  // whole texts, newest last
    for (int step = 0; step < 600; ++step) {
      int64_t n = static_cast<int64_t>(model.size());
      std::string before = model;
      // Set only where the text changes. A backspace at 0 or an empty cut must leave the redo
      // history alone.
      bool recorded = false;
      // Insertion has two of the seven values; the default branch, an append, is the value 6.
      switch (rng() % 7) {
        case 0:
        case 1: {
          int64_t a = static_cast<int64_t>(rng() % (n + 1)), c = static_cast<int64_t>(rng() % (n + 1));
          // Two times out of three the selection is empty, a plain insertion; otherwise a range is
          // replaced. Both ends are arbitrary bytes, so edits also split characters.
          if (rng() % 3) c = a;
          kt::set_selection(b, a, c);
          std::string text = alphabet[rng() % std::size(alphabet)];
          kt::insert_text(b, text);
          auto lo = std::min(a, c), hi = std::max(a, c);
          model.replace(lo, hi - lo, text);
          ASSERT_EQ(sel(b), (std::pair<int64_t, int64_t>(lo + text.size(), lo + text.size())));
          recorded = true;
          break;
        }
        case 2: {
          int64_t c = static_cast<int64_t>(rng() % (n + 1));
          kt::set_selection(b, c, c);
          kt::backspace(b);
          if (c > 0) {
            // Steps back over continuation bytes to the start of the character, but removes at
            // most four bytes. After a euro sign at 0 to 3, i goes from 2 to 0 and three bytes are
            // erased. Split characters can leave longer runs of such bytes, and there the limit
            // counts.
            int64_t i = c - 1;
            while (i > 0 && c - i < 4 && cont(model[i])) --i;
            model.erase(i, c - i);
            recorded = true;
          }
          break;
        }
        case 3:
          // The result must say whether there was anything to undo, and the model moves its
          // current text to the redo side just as the buffer should.
          ASSERT_EQ(kt::undo(b), !undo_stack.empty());
          if (!undo_stack.empty()) {
            redo_stack.push_back(model);
            model = undo_stack.back();
            undo_stack.pop_back();
          }
          break;
        case 4:
          ASSERT_EQ(kt::redo(b), !redo_stack.empty());
          if (!redo_stack.empty()) {
            undo_stack.push_back(model);
            model = redo_stack.back();
            redo_stack.pop_back();
          }
          break;
        case 5: {
          kt::set_selection(b, static_cast<int64_t>(rng() % (n + 1)), static_cast<int64_t>(rng() % (n + 1)));
          // Read before the cut, which removes the selected text and with it the range.
          auto [lo, hi] = kt::selection_range(b);
          auto cut = kt::cut_selection(b);
          ASSERT_EQ(cut.has_value(), lo != hi);
          if (cut) {
            ASSERT_EQ(*cut, model.substr(lo, hi - lo));
            model.erase(lo, hi - lo);
            recorded = true;
          }
          break;
        }
        default:
          // Recorded without setting the unsaved mark, so it must still be undoable.
          kt::append_text(b, "++", false, true);
          model += "++";
          recorded = true;
          break;
      }
      if (recorded) {
        undo_stack.push_back(before);
        // Drops the oldest text past the limit, as the buffer does, so both histories run out at
        // the same undo.
        if (undo_stack.size() > kt::undo_limit) undo_stack.erase(undo_stack.begin());
        redo_stack.clear();
      }
      ASSERT_EQ(kt::to_string(b), model) << "step " << step;
      ASSERT_EQ(kt::length(b), static_cast<int64_t>(model.size()));
      // Lines are one more than the line feeds, which also holds for an empty text.
      ASSERT_EQ(kt::line_count(b), 1 + std::count(model.begin(), model.end(), '\n'));
      // Comparing the history sizes after each step shows a missing or extra entry at once, not
      // only when a later undo reaches it.
      ASSERT_EQ(b.undo.size(), undo_stack.size());
      ASSERT_EQ(b.redo.size(), redo_stack.size());
    }
  }
}

}  // namespace
