/*
 * Checks the small text helpers and the piece table, a text value whose edits return a new table
 * and leave the old one readable. A table is a list of pieces, each pointing into the base text or
 * into the added text, which tables derived from one another share and which only grows. The tests
 * therefore look at the exact pieces as well as at the resulting text: when pieces join, when they
 * may not, and which edits are refused. A final random run compares long edit sequences with a
 * plain string.
 */
#include "mox_workspace/persistent_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "mox_workspace/text_helpers.hpp"

namespace {

using mox_workspace::Piece_table;
using Source = Piece_table::Source;
using Piece = Piece_table::Piece;

// Applies an edit that the test expects to be valid. If it is refused, the failure is recorded and
// the unchanged table returned, so the caller never dereferences an empty result.
Piece_table applied(const Piece_table& t, const Piece_table::Edit& e) {
  auto r = t.apply(e);
  EXPECT_TRUE(r.has_value());
  return r ? *r : t;
}

// At most one carriage return goes, and only at the very end: `ab\r\r` keeps its first one.
TEST(TextHelpers, StripCr) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"\r", ""}, {"ab\r\r", "ab\r"}, {"ab", "ab"}, {"a\rb", "a\rb"}};
  for (auto& c : cases) EXPECT_EQ(mox_workspace::strip_cr(c.in), c.out) << c.in;
}

TEST(TextHelpers, ContainsCi) {
  struct Case {
    const char* hay;
    const char* needle;
    bool found;
  } cases[] = {
      {"", "", true},           {"abc", "", true},       {"ab", "abc", false}, {"HELLO WORLD", "lo wo", true},
      {"[X]", "[x]", true},     {"\xC3\x84", "\xC3\xA4", false},  // only A-Z fold
      {"a_b", "A-B", false},    {"xxABc", "abc", true},
  };
  for (auto& c : cases) EXPECT_EQ(mox_workspace::contains_ci(c.hay, c.needle), c.found) << c.hay << "/" << c.needle;
}

// A tab fills up to the next multiple of four columns and gives at least one blank. In `a\tb` the
// tab stands at column 1 and becomes three blanks; in `abcd\t` it stands at column 4 and becomes
// four.
TEST(TextHelpers, ExpandTabs4) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a\tb", "a   b"}, {"abcd\t", "abcd    "}, {"\t\t", "        "}, {"no tabs", "no tabs"},
               {"a\n\tb", "a\n  b"}};  // the column is not reset at a line feed
  for (auto& c : cases) EXPECT_EQ(mox_workspace::expand_tabs_4(c.in), c.out) << c.in;
}

TEST(TextHelpers, SplitLinesBounds) {
  using L = mox_workspace::Line;
  // A line is its index, start, end and text. The end excludes the line feed, but a carriage
  // return stays in the text, so in `a\r\nb` the first line is 0..2 and the second starts at 3. A
  // final line feed opens one more, empty line, and an empty text still has one line.
  struct Case {
    const char* in;
    std::vector<L> lines;
  } cases[] = {
      {"", {L{0, 0, 0, ""}}},
      {"a\r\nb", {L{0, 0, 2, "a\r"}, L{1, 3, 4, "b"}}},
      {"\n", {L{0, 0, 0, ""}, L{1, 1, 1, ""}}},
      {"a\n", {L{0, 0, 1, "a"}, L{1, 2, 2, ""}}},
  };
  for (auto& c : cases) EXPECT_EQ(mox_workspace::split_lines_bounds(c.in), c.lines) << c.in;
}

TEST(PieceTable, Creation) {
  auto e = Piece_table::of_string("");
  EXPECT_EQ(e.length(), 0);
  EXPECT_EQ(e.piece_count(), 0u);
  EXPECT_EQ(e.to_string(), "");
  EXPECT_EQ(Piece_table::empty().to_string(), "");
  auto t = Piece_table::of_string("hello");
  EXPECT_EQ(t.pieces(), (std::vector<Piece>{{Source::Base, 0, 5}}));
  EXPECT_EQ(t.rev(), 0);
}

TEST(PieceTable, WholeBaseAndRelease) {
  auto fresh = Piece_table::of_string("hello");
  EXPECT_TRUE(fresh.is_whole_base());
  EXPECT_TRUE(Piece_table::empty().is_whole_base());
  auto typed = applied(fresh, Piece_table::Insert{5, "!"});
  EXPECT_FALSE(typed.is_whole_base());
  // Same length and bytes as the base, but no longer the base itself.
  auto same_bytes = applied(applied(fresh, Piece_table::Delete{4, 1}), Piece_table::Insert{4, "o"});
  EXPECT_EQ(same_bytes.to_string(), "hello");
  EXPECT_FALSE(same_bytes.is_whole_base());
  EXPECT_FALSE(applied(fresh, Piece_table::Delete{0, 1}).is_whole_base());

  struct Case {
    const char* name;
    Piece_table table;
    std::string text;
  } cases[] = {
      {"sole owner", Piece_table::of_string(std::string(100, 'a')), std::string(100, 'a')},
      {"edited", applied(Piece_table::of_string("abc"), Piece_table::Insert{1, "XY"}), "aXYbc"},
      {"empty", Piece_table::empty(), ""},
  };
  // Giving the text away leaves the table empty but usable, whether the text was the untouched
  // base or had to be put together from pieces.
  for (auto& c : cases) {
    EXPECT_EQ(c.table.release(), c.text) << c.name;
    EXPECT_EQ(c.table.length(), 0) << c.name;
    EXPECT_EQ(c.table.to_string(), "") << c.name;
  }

  // A table sharing the base keeps its text when another one gives its text away.
  auto a = Piece_table::of_string(std::string(64, 'q'));
  auto b = a;
  EXPECT_EQ(a.release(), std::string(64, 'q'));
  EXPECT_EQ(b.to_string(), std::string(64, 'q'));
  EXPECT_TRUE(b.is_whole_base());
}

// Offsets in the expected pieces depend on the order of the edits here, because each insert on a
// table derived from `t` appends to the same added text.
TEST(PieceTable, TypingExtendsTheLastInsertedPiece) {
  auto t = applied(Piece_table::of_string("abc"), Piece_table::Insert{3, "xy"});
  auto typed = applied(t, Piece_table::Insert{5, "z"});
  EXPECT_EQ(typed.pieces(), (std::vector<Piece>{{Source::Base, 0, 3}, {Source::Added, 0, 3}}));
  // The added text is already `xyz` from the edit above, so this `z` lands at offset 3, although
  // `t` itself only knows the first two bytes.
  auto elsewhere = applied(t, Piece_table::Insert{0, "z"});
  EXPECT_EQ(elsewhere.pieces(),
            (std::vector<Piece>{{Source::Added, 3, 1}, {Source::Base, 0, 3}, {Source::Added, 0, 2}}));
  EXPECT_EQ(elsewhere.to_string(), "zabcxy");
  // An old table whose piece ended where `added` has since grown no longer extends.
  auto branch = applied(t, Piece_table::Insert{5, "q"});
  // The piece of `t` ends at 2 while the added text is four bytes long by now. Extending the piece
  // would take in bytes of the other edits, so `q` gets a piece of its own.
  EXPECT_EQ(branch.pieces().size(), 3u);
  EXPECT_EQ(branch.to_string(), "abcxyq");
}

TEST(PieceTable, DeletesMergeTheSeam) {
  auto t = Piece_table::of_string("abc");
  auto front = applied(t, Piece_table::Insert{0, "xy"});
  EXPECT_EQ(front.pieces(), (std::vector<Piece>{{Source::Added, 0, 2}, {Source::Base, 0, 3}}));
  EXPECT_EQ(applied(front, Piece_table::Delete{0, 2}).pieces(), (std::vector<Piece>{{Source::Base, 0, 3}}));

  // The insert splits the base into 0..2 and 2..4 around the `X`. Once that is deleted, the two
  // halves touch in the text and in the base, and must become one piece again.
  auto four = Piece_table::of_string("abcd");
  auto mid = applied(four, Piece_table::Insert{2, "X"});
  EXPECT_EQ(mid.to_string(), "abXcd");
  EXPECT_EQ(mid.piece_count(), 3u);
  auto back = applied(mid, Piece_table::Delete{2, 1});
  EXPECT_EQ(back.pieces(), (std::vector<Piece>{{Source::Base, 0, 4}}));
}

TEST(PieceTable, BoundsAndRevisions) {
  auto t = Piece_table::of_string("abc");
  // An insert may stand at the end of the text, a delete may reach up to it, and neither may go
  // beyond. Empty edits within the bounds are valid.
  struct Case {
    Piece_table::Edit edit;
    bool ok;
  } cases[] = {
      {Piece_table::Insert{3, "d"}, true},  {Piece_table::Insert{4, "d"}, false},
      {Piece_table::Insert{-1, "d"}, false}, {Piece_table::Delete{1, 2}, true},
      {Piece_table::Delete{1, 3}, false},   {Piece_table::Delete{-1, 1}, false},
      {Piece_table::Delete{1, -1}, false},  {Piece_table::Insert{1, ""}, true},
      {Piece_table::Delete{2, 0}, true},    {Piece_table::Delete{0, INT64_MAX}, false},
  };
  for (auto& c : cases) {
    // Read anew for each row, because accepted inserts of earlier rows have let the shared added
    // text grow.
    size_t added = t.added().size();
    auto r = t.apply(c.edit);
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->rev(), 1);
    } else {
      EXPECT_EQ(t.added().size(), added);  // refused edits append nothing
    }
  }
  // An edit that changes nothing still counts as a revision.
  auto same = applied(t, Piece_table::Insert{1, ""});
  EXPECT_EQ(same.to_string(), "abc");
  EXPECT_EQ(applied(same, Piece_table::Delete{0, 0}).rev(), 2);
}

TEST(PieceTable, ReadsCheckTheirBounds) {
  auto t = applied(Piece_table::of_string("abc"), Piece_table::Insert{1, "XY"});
  EXPECT_EQ(t.char_at(0), 'a');
  EXPECT_EQ(t.char_at(2), 'Y');
  EXPECT_EQ(t.char_at(4), 'c');
  EXPECT_EQ(t.sub(1, 3), "XYb");
  // A length of zero or less gives an empty string whatever the position, so no bounds error is
  // raised here.
  EXPECT_EQ(t.sub(99, 0), "");
  EXPECT_EQ(t.sub(-5, -1), "");
  // The text `aXYbc` has five bytes, so 5 is the first index past the end.
  for (int64_t i : {-1, 5}) {
    try {
      (void)t.char_at(i);
      ADD_FAILURE() << i;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Piece_table.char_at");
    }
  }
  for (auto [pos, len] : {std::pair<int64_t, int64_t>{5, 1}, {-1, 2}, {3, 3}}) {
    try {
      (void)t.sub(pos, len);
      ADD_FAILURE() << pos;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Piece_table.sub");
    }
  }
}

// Random edits against a plain string; every kept older table must still read its own text.
TEST(PieceTable, RandomEditsMatchAStringAndOldTablesKeepTheirText) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20; ++round) {
    std::string model = round % 2 ? "" : "The quick brown fox\njumps over the lazy dog\n";
    auto t = Piece_table::of_string(model);
    std::vector<std::pair<Piece_table, std::string>> kept;
    for (int step = 0; step < 400; ++step) {
      int64_t n = static_cast<int64_t>(model.size());
      // About two steps in three insert, so the text tends to grow. An empty text always gets an
      // insert, which also keeps the modulo by n below from dividing by zero.
      if (rng() % 3 != 0 || n == 0) {
        int64_t pos = static_cast<int64_t>(rng() % (n + 1));
        std::string text(1 + rng() % 6, static_cast<char>('a' + rng() % 26));
        t = applied(t, Piece_table::Insert{pos, text});
        model.insert(static_cast<size_t>(pos), text);
      } else {
        int64_t pos = static_cast<int64_t>(rng() % n);
        // The length runs from 0 to the rest of the text, so empty deletes and deletes up to the
        // end both occur.
        int64_t len = static_cast<int64_t>(rng() % (n - pos + 1));
        t = applied(t, Piece_table::Delete{pos, len});
        model.erase(static_cast<size_t>(pos), static_cast<size_t>(len));
      }
      ASSERT_EQ(t.length(), static_cast<int64_t>(model.size()));
      if (step % 37 == 0) kept.emplace_back(t, model);
      if (step % 50 == 0) {
        ASSERT_EQ(t.to_string(), model);
        // No edit may leave an empty piece behind.
        for (const Piece& p : t.pieces()) ASSERT_GT(p.len, 0);
        if (!model.empty()) {
          int64_t pos = static_cast<int64_t>(rng() % model.size());
          int64_t len = static_cast<int64_t>(rng() % (model.size() - pos + 1));
          ASSERT_EQ(t.sub(pos, len), model.substr(pos, len));
          ASSERT_EQ(t.char_at(pos), model[pos]);
        }
      }
    }
    ASSERT_EQ(t.to_string(), model);
    // Checked only after all 400 steps, when later edits have had every chance to disturb the
    // shared text.
    for (auto& [old, text] : kept) ASSERT_EQ(old.to_string(), text);
  }
}

}  // namespace
