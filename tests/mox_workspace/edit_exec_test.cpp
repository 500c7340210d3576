// The address, Look and Edit fixtures on one three-line text, as one table. Every row also checks
// the buffer afterwards: an error leaves every field of it as it was; a change is one undo entry
// that restores the text and selection from before.

#include "mox_workspace/edit_exec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mox_workspace/address.hpp"

namespace {

using namespace mox_workspace::Kesti_text;

constexpr std::string_view fixture = "ab\ncd\nef\n";

// Holds the state before a command, undo and redo lists included, so that a failed command can be
// shown to have changed none of it.
struct Snapshot {
  std::string text;
  int64_t anchor, caret, scroll_line, rev;
  bool dirty;
  std::deque<UndoEntry> undo, redo;
};

Snapshot snap(const TextBuffer& b) {
  return {to_string(b), b.anchor, b.caret, b.scroll_line, b.rev, b.dirty, b.undo, b.redo};
}

void expect_same(const Snapshot& want, const Snapshot& got, const std::string& ctx) {
  EXPECT_EQ(got.text, want.text) << ctx << ": text";
  EXPECT_EQ(got.anchor, want.anchor) << ctx << ": anchor";
  EXPECT_EQ(got.caret, want.caret) << ctx << ": caret";
  EXPECT_EQ(got.scroll_line, want.scroll_line) << ctx << ": scroll line";
  EXPECT_EQ(got.rev, want.rev) << ctx << ": revision";
  EXPECT_EQ(got.dirty, want.dirty) << ctx << ": dirty";
  EXPECT_EQ(got.undo, want.undo) << ctx << ": undo list";
  EXPECT_EQ(got.redo, want.redo) << ctx << ": redo list";
}

enum class Op { Addr, Look, Edit };

// Rows are filled in by position, so the order of these members is part of the table: a member put
// in the middle would shift the values after it. Values left out at the end take their defaults.
struct Row {
  Op op;
  std::string in;
  // The selection the row starts from, as half-open byte offsets; relative addresses such as "+"
  // count from it.
  Addr_range sel{0, 0};
  std::string error;               // empty: success
  Addr_range want{0, 0};           // result range (Edit: the new selection)
  // Leaving this out demands more than giving the unchanged text: undo list, revision and dirty
  // flag must stay put too.
  std::optional<std::string> text;  // Edit: the new text; none: unchanged
  std::string report;
  int64_t changes = 0;
  // Handed to edit as its name argument; "=" puts it before the address, as in "f:2 (#3)".
  std::string name;
};

const Row rows[] = {
    // Addresses.
    {Op::Addr, "2", {}, "", {3, 6}},
    {Op::Addr, "0", {}, "", {0, 0}},
    {Op::Addr, "4", {}, "", {9, 9}},
    // Past the end is the end.
    {Op::Addr, "5", {}, "", {9, 9}},
    {Op::Addr, "99", {}, "", {9, 9}},
    {Op::Addr, "99999999999999999999999999", {}, "", {9, 9}},
    {Op::Addr, "$", {}, "", {9, 9}},
    {Op::Addr, "#4", {}, "", {4, 4}},
    {Op::Addr, "#", {}, "", {0, 0}},
    {Op::Addr, "#9", {}, "", {9, 9}},
    {Op::Addr, "#99", {}, "", {9, 9}},
    {Op::Addr, "2+#99999999999999999999999", {}, "", {9, 9}},
    {Op::Addr, "2+99999999999999999999999", {}, "", {9, 9}},
    {Op::Addr, "3+", {}, "", {9, 9}},
    {Op::Addr, "3+2", {}, "", {9, 9}},
    {Op::Addr, "#2,#99", {}, "", {2, 9}},
    {Op::Edit, "99d", {}, "", {9, 9}, std::nullopt, "", 1},  // an empty deletion: nothing goes
    {Op::Edit, "99", {}, "", {9, 9}, std::nullopt, "", 0},
    {Op::Edit, "#99i/X/", {}, "", {9, 10}, "ab\ncd\nef\nX", "", 1},
    {Op::Addr, ",", {}, "", {0, 9}},
    {Op::Addr, ";", {}, "", {0, 9}},
    {Op::Addr, "2,", {}, "", {3, 9}},
    {Op::Addr, ",2", {}, "", {0, 6}},
    {Op::Addr, "1,3", {}, "", {0, 9}},
    {Op::Addr, "3,1", {}, "address range out of order"},
    {Op::Addr, "3;1", {}, "address range out of order"},
    {Op::Addr, "3,2,1", {}, "address range out of order"},
    {Op::Addr, "1,3,2", {}, "", {0, 6}},
    {Op::Addr, "2;+", {}, "", {3, 9}},
    {Op::Addr, "2,+", {}, "", {3, 6}},
    {Op::Addr, "2+", {}, "", {6, 9}},
    {Op::Addr, "2 1", {}, "", {6, 9}},
    {Op::Addr, "2-", {}, "", {0, 3}},
    {Op::Addr, "-", {3, 6}, "", {0, 3}},
    {Op::Addr, "+", {3, 6}, "", {6, 9}},
    {Op::Addr, "1-1", {}, "", {0, 0}},
    {Op::Addr, "3+1-1", {}, "", {6, 9}},
    {Op::Addr, "3+2-1", {}, "", {6, 9}},
    {Op::Addr, "+#2", {3, 6}, "", {8, 8}},
    {Op::Addr, "-#5", {3, 6}, "", {0, 0}},
    {Op::Addr, "/d/", {}, "", {4, 5}},
    {Op::Addr, "/a/", {4, 4}, "", {0, 1}},
    {Op::Addr, "?a?", {4, 4}, "", {0, 1}},
    {Op::Addr, "?e?", {4, 4}, "", {6, 7}},
    {Op::Addr, ".+/a/", {4, 4}, "address not found: /a/"},
    {Op::Addr, ".-/e/", {4, 4}, "address not found: /e/"},
    {Op::Addr, "2-/a/", {}, "", {0, 1}},
    {Op::Addr, "/x/", {}, "address not found: /x/"},
    {Op::Addr, "?x?", {}, "address not found: /x/"},
    {Op::Addr, "/a\\/b/", {}, "address not found: /a/b/"},
    {Op::Addr, "/ab", {}, "", {0, 2}},
    {Op::Addr, "/(/", {}, "unclosed '(' in regexp"},
    {Op::Addr, "  \t", {4, 5}, "", {4, 5}},
    {Op::Addr, "1x", {}, "trailing characters in address: 1x"},
    {Op::Addr, "x", {}, "invalid address: x"},
    // Look.
    {Op::Look, "cd", {}, "", {3, 5}},
    {Op::Look, "ab", {0, 2}, "", {0, 2}},
    {Op::Look, " cd\r", {}, "", {3, 5}},
    {Op::Look, "/", {}, "not found: /"},
    {Op::Look, "//", {1, 2}, "", {2, 2}},
    {Op::Look, "/a\\/", {}, "not found: /a\\/"},
    {Op::Look, "/[ce]/", {3, 4}, "", {6, 7}},
    {Op::Look, "?c?", {4, 4}, "", {3, 4}},
    {Op::Look, "/zz/", {}, "not found: /zz/"},
    {Op::Look, "/(/", {}, "unclosed '(' in regexp"},
    {Op::Look, ":2", {}, "", {3, 6}},
    {Op::Look, ":", {1, 2}, "", {1, 2}},
    {Op::Look, ":3,1", {}, "address range out of order"},
    {Op::Look, "zz", {}, "not found: zz"},
    {Op::Look, " \t ", {1, 2}, "empty search query"},
    // Edit.
    {Op::Edit, ",d", {}, "", {0, 0}, "", "", 1},
    {Op::Edit, "s/d/X/", {}, "", {4, 5}, "ab\ncX\nef\n", "", 1},
    {Op::Edit, "s/d/X/", {0, 3}, "", {0, 3}, std::nullopt, "", 0},
    {Op::Edit, ",s/[a-f]/X/g", {}, "", {0, 8}, "XX\nXX\nXX\n", "", 6},
    {Op::Edit, ",s2/[a-f]/X/", {}, "", {1, 2}, "aX\ncd\nef\n", "", 1},
    {Op::Edit, ",s9/[a-f]/X/", {}, "", {0, 0}, std::nullopt, "", 0},
    {Op::Edit, ",x/[ace]/c/Z/", {}, "", {0, 7}, "Zb\nZd\nZf\n", "", 3},
    {Op::Edit, ",s/[ace]/Z/g", {}, "", {0, 7}, "Zb\nZd\nZf\n", "", 3},
    {Op::Edit, ",s/(.)(.)/\\2\\1&/g", {}, "", {0, 14}, "baab\ndccd\nfeef\n", "", 3},
    {Op::Edit, ",s/[a-f]/&&&/g", {}, "", {0, 20}, "aaabbb\ncccddd\neeefff\n", "", 6},
    {Op::Edit, "{s/(c)/\\1\\1/ i/X/}", {3, 5}, "changes out of sequence in Edit command"},
    {Op::Edit, ",y/\\n/d", {}, "", {0, 3}, "\n\n\n", "", 4},
    {Op::Edit, ",y/\\n/", {}, "", {9, 9}, std::nullopt, "ab\ncd\nef\n\n", 0},
    {Op::Edit, ",x p", {}, "", {6, 9}, std::nullopt, "ab\ncd\nef\n", 0},
    {Op::Edit, ",x", {}, "", {6, 9}, std::nullopt, "ab\ncd\nef\n", 0},
    {Op::Edit, "x", {}, "", {6, 9}, std::nullopt, "ab\ncd\nef\n", 0},
    {Op::Edit, "2p", {}, "", {3, 6}, std::nullopt, "cd\n", 0},
    {Op::Edit, "p", {}, "", {0, 0}, std::nullopt, "\n", 0},
    {Op::Edit, "2", {}, "", {3, 6}, std::nullopt, "", 0},
    {Op::Edit, "{a/Y/ i/X/}", {3, 5}, "changes out of sequence in Edit command"},
    {Op::Edit, "{i/X/ a/Y/}", {3, 5}, "", {3, 7}, "ab\nXcdY\nef\n", "", 2},
    {Op::Edit, "{i/X/;a/Y/}", {3, 5}, "", {3, 7}, "ab\nXcdY\nef\n", "", 2},
    {Op::Edit, "{i/X/\na/Y/}", {3, 5}, "", {3, 7}, "ab\nXcdY\nef\n", "", 2},
    {Op::Edit, "{p d}", {3, 5}, "", {3, 3}, "ab\n\nef\n", "cd\n", 1},
    {Op::Edit, ",x/./ {i/</ a/>/}", {}, "", {0, 20}, "<a><b>\n<c><d>\n<e><f>\n", "", 12},
    {Op::Edit, ",x/[ce]/ ,d", {}, "changes out of sequence in Edit command"},
    {Op::Edit, ",=", {}, "", {0, 9}, std::nullopt, "1,3 (#0,#9)\n", 0},
    {Op::Edit, "=", {3, 6}, "", {3, 6}, std::nullopt, "f:2 (#3)\n", 0, "f"},
    {Op::Edit, "=#", {3, 6}, "", {3, 6}, std::nullopt, "f:#3,#6\n", 0, "f"},
    {Op::Edit, "=#", {4, 4}, "", {4, 4}, std::nullopt, "#4\n", 0},
    // = is a delimiter: ",x =" would loop over the empty pattern.
    {Op::Edit, ",x {=}", {}, "", {6, 9}, std::nullopt, "1 (#0)\n2 (#3)\n3 (#6)\n", 0},
    {Op::Edit, ",s/a/b/\n,s/b/c/", {}, "", {0, 1}, "cb\ncd\nef\n", "", 2},
    {Op::Edit, "  ,s/a/b/\r\n\r\n,s/b/c/  \r", {}, "", {0, 1}, "cb\ncd\nef\n", "", 2},
    {Op::Edit, "p; d", {}, "unexpected trailing text: ; d"},
    {Op::Edit, ",d\n,x }", {}, "unexpected trailing text: }"},
    {Op::Edit, "/zz/d", {}, "address not found: /zz/"},
    {Op::Edit, ",d\n/zz/d", {}, "address not found: /zz/"},
    {Op::Edit, "s/a", {}, "unterminated 's' pattern"},
    {Op::Edit, "s/a\\/", {}, "unterminated 's' pattern"},
    {Op::Edit, "s/a/b", {}, "", {0, 1}, "bb\ncd\nef\n", "", 1},
    {Op::Edit, "a/x\\ny/", {}, "", {0, 3}, "x\nyab\ncd\nef\n", "", 1},
    {Op::Edit, "a/x\\ny/", {3, 5}, "", {5, 8}, "ab\ncdx\ny\nef\n", "", 1},
    {Op::Edit, "c/a\\/b/", {3, 5}, "", {3, 6}, "ab\na/b\nef\n", "", 1},
    {Op::Edit, "i:q/r:", {3, 5}, "", {3, 6}, "ab\nq/rcd\nef\n", "", 1},
    {Op::Edit, ",g/zz/d", {}, "", {0, 0}, std::nullopt, "", 0},
    {Op::Edit, ",v/zz/d", {}, "", {0, 0}, "", "", 1},
    {Op::Edit, ",x/[bdf]/ g/d/ c/Q/", {}, "", {4, 5}, "ab\ncQ\nef\n", "", 1},
    {Op::Edit, ",x/[bdf]/ v/d/ c/Q/", {}, "", {1, 8}, "aQ\ncd\neQ\n", "", 2},
    {Op::Edit, "", {}, "empty Edit command"},
    {Op::Edit, " \n\t", {}, "empty Edit command"},
    {Op::Edit, "}", {}, "empty Edit command"},
    {Op::Edit, "q", {}, "unknown Edit command 'q'"},
    {Op::Edit, "a x", {}, "expected delimiter after 'a'"},
    {Op::Edit, "s x", {}, "expected delimiter after 's'"},
    {Op::Edit, ",y", {}, "expected /regexp/ after 'y'"},
    {Op::Edit, ",g p", {}, "expected /regexp/ after 'g'"},
    {Op::Edit, ",v", {}, "expected /regexp/ after 'v'"},
    {Op::Edit, "{p", {}, "unclosed '{' in Edit script"},
    {Op::Edit, ",s/(/x/", {}, "unclosed '(' in regexp"},
    {Op::Edit, ",x/a)/", {}, "unmatched ')' in regexp"},
    {Op::Edit, "3,1d", {}, "address range out of order"},
};

std::string describe(const Row& r) {
  const char* op = r.op == Op::Addr ? "address" : r.op == Op::Look ? "look" : "edit";
  return std::string(op) + " \"" + r.in + "\" sel " + std::to_string(r.sel.first) + "," + std::to_string(r.sel.second);
}

TEST(PlovaFixtures, ThreeLineText) {
  for (const Row& r : rows) {
    const std::string ctx = describe(r);
    TextBuffer b = of_string(std::string(fixture));
    // Must come before the snapshot, since the checks below compare anchor and caret with it.
    set_selection(b, r.sel.first, r.sel.second);
    const Snapshot before = snap(b);
    std::expected<Addr_range, std::string> got;
    std::string report;
    int64_t changes = 0;
    if (r.op == Op::Addr) {
      // Gets the text and a range rather than the buffer, so the result comes back without moving
      // the selection.
      got = eval_addr(to_string(b), selection_range(b), r.in);
    } else if (r.op == Op::Look) {
      got = look(b, r.in);
    } else {
      auto e = edit(b, r.in, r.name);
      if (e) {
        got = e->dot;
        report = e->report;
        changes = e->changes;
      } else {
        got = std::unexpected(e.error());
      }
    }
    if (!r.error.empty()) {
      // A row that should fail but succeeds shows "(success)" here, because reading error() from a
      // result that holds a value is undefined.
      EXPECT_EQ(got.has_value() ? std::string("(success)") : got.error(), r.error) << ctx;
      // This holds even when an earlier statement of the script had already worked, as in ",d"
      // followed by "/zz/d".
      expect_same(before, snap(b), ctx);
      continue;
    }
    if (!got) {
      // Recorded without ending the test, so the remaining rows still run; the continue keeps the
      // code below from reading a missing value.
      ADD_FAILURE() << ctx << ": " << got.error();
      continue;
    }
    EXPECT_EQ(*got, r.want) << ctx;
    EXPECT_EQ(report, r.report) << ctx;
    EXPECT_EQ(changes, r.changes) << ctx;
    if (r.op == Op::Addr) expect_same(before, snap(b), ctx);
    // Look and Edit leave their result range selected; evaluating an address does not.
    if (r.op != Op::Addr) {
      EXPECT_EQ(selection_range(b), r.want) << ctx << ": selection";
    }
    if (r.op != Op::Edit) continue;
    const std::string want_text = r.text.value_or(std::string(fixture));
    EXPECT_EQ(to_string(b), want_text) << ctx;
    // Counted changes need not alter the text: "99d" deletes an empty range, counts 1 and still
    // records no undo entry and no new revision.
    if (!r.text) {
      EXPECT_EQ(b.undo, before.undo) << ctx << ": undo list";
      EXPECT_EQ(b.rev, before.rev) << ctx << ": revision";
      EXPECT_FALSE(b.dirty) << ctx << ": dirty";
      continue;
    }
    // However many changes a script makes, it is one edit: ",x/./ {i/</ a/>/}" counts 12 changes
    // but adds one undo entry and one revision step.
    EXPECT_EQ(b.undo.size(), 1u) << ctx << ": one undo entry";
    EXPECT_TRUE(b.dirty) << ctx << ": dirty";
    EXPECT_EQ(b.rev, before.rev + 1) << ctx << ": revision";
    // Puts the old text back into b, so it has to follow the checks of the edited text.
    EXPECT_TRUE(undo(b)) << ctx;
    EXPECT_EQ(to_string(b), fixture) << ctx << ": undone text";
    EXPECT_EQ(b.anchor, before.anchor) << ctx << ": undone anchor";
    EXPECT_EQ(b.caret, before.caret) << ctx << ": undone caret";
  }
}

// Text as people write it: classes, negated classes and ranges take whole characters, and a byte
// offset inside a character moves to its start, so no script splits a UTF-8 sequence. Bytes that
// are not valid UTF-8 stay characters of one byte. (U+0301 is a combining acute accent.)
TEST(Edit, ClassesAndByteOffsetsKeepCharactersWhole) {
  // Offsets count bytes. In "café" the é takes bytes 3 and 4, so "#4" moves back to 3, "#5" is
  // already a boundary, and "#4,#5c/X/" replaces the whole letter. In "Привет мир" the П takes 2
  // bytes, so the first R lands at 2, the second at 4 after the blank, and the dot is {2, 5}.
  // Stray 0x80 bytes count as characters of their own, so "#2" between two of them stays. Literals
  // are split after \xC3 because a following b would be read as a further hex digit.
  struct Case {
    std::string text, script, want;
    Addr_range dot{0, 0};
  } cases[] = {
      {"Привет мир\n", ",x/[а-я]+/c/R/", "ПR R\n", {2, 5}},
      {"Привет мир\n", ",s/[^а-я \\n]/Ж/g", "Жривет мир\n", {0, 2}},
      {"café ça ñu ü\n", ",x/[éñü]/c/_/", "caf_ ça _u _\n", {3, 13}},
      {"漢字 and かな\n", ",s/[一-龥]+/K/", "K and かな\n", {0, 1}},
      {"漢字 and かな\n", ",x/[^ -~\\n]/c/?/", "?? and ??\n", {0, 9}},
      {"e\u0301te\u0301\n", ",s/[\u0301]/'/g", "e'te'\n", {1, 5}},
      {"e\u0301t\n", ",s/[^a-z\\n]/_/g", "e_t\n", {1, 2}},
      {"日\n", ",s/[^日]/X/g", "日X", {3, 4}},
      {"日\n", ",s/x*/-/g", "-日-\n", {0, 5}},
      {"a\xC3" "b\n", ",s/[^a-z\\n]/_/g", "a_b\n", {1, 2}},
      {"a\xC3" "b é\n", ",s/[\xC3]/_/g", "a_b é\n", {1, 2}},
      {"café\n", "#4,#5c/X/", "cafX\n", {3, 4}},
      {"café\n", "#4i/X/", "cafXé\n", {3, 4}},
      {"日本\n", "#1,#5d", "本\n", {0, 0}},
      {"日本\n", "#6-#2i/X/", "日X本\n", {3, 4}},
      {"café\n", "#1+#3a/X/", "cafXé\n", {3, 4}},
      {"a\x80\x80" "b", "#2i/X/", "a\x80X\x80" "b", {2, 3}},
  };
  for (const auto& c : cases) {
    const std::string ctx = c.script + " on " + c.text;
    TextBuffer b = of_string(c.text);
    auto r = edit(b, c.script);
    ASSERT_TRUE(r) << ctx << ": " << r.error();
    EXPECT_EQ(to_string(b), c.want) << ctx;
    EXPECT_EQ(r->dot, c.dot) << ctx;
  }
  // Reports give the moved offset.
  TextBuffer b = of_string("café\n");
  // Offset 4 lies inside the é and moves to 3; an empty range is printed as one offset rather than
  // two.
  auto r = edit(b, "#4=#");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->report, "#3\n");
}

TEST(Edit, StatusOfAMoveSaysWhenALineWasPastTheEnd) {
  // The dot is passed in next to the script that produced it. An LF ends a line without starting
  // another in this count, so the fixture has 3 lines and an empty text 0. "#99" also lands at the
  // end, but it is an offset, not a line number, so the status just names the dot's line, 4.
  struct Case {
    std::string_view text, script;
    Addr_range dot;
    std::string want;
  } cases[] = {
      {fixture, "2", {3, 6}, "Edit → line 2"},
      {fixture, " 3 ", {6, 9}, "Edit → line 3"},
      {fixture, "4", {9, 9}, "Edit → end of the text: line 4 is past its last line (3)"},
      {fixture, "99", {9, 9}, "Edit → end of the text: line 99 is past its last line (3)"},
      {"ab\ncd", "3", {5, 5}, "Edit → end of the text: line 3 is past its last line (2)"},
      {"", "1", {0, 0}, "Edit → end of the text: line 1 is past its last line (0)"},
      {fixture, "#99", {9, 9}, "Edit → line 4"},
      {fixture, "/e/", {6, 7}, "Edit → line 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_moved_status(c.text, c.script, c.dot), c.want) << c.script;
}

TEST(Edit, ManyStatementsAreOneUndoEntry) {
  TextBuffer b = of_string("one two three\n");
  set_selection(b, 0, 0);
  // Each statement works on the text left by the one before, so "e" is deleted twice from "1 2
  // three". That makes 1 + 1 + 2 = 4 changes, and the closing "=#" reports a text of 8 bytes.
  auto r = edit(b, ",s/one/1/\n,s/two/2/\n,x/e/ d\n,=#");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_string(b), "1 2 thr\n");
  EXPECT_EQ(r->changes, 4);
  EXPECT_EQ(r->report, "#0,#8\n");
  EXPECT_EQ(b.undo.size(), 1u);
  // The entry keeps only the stretch that differs: the final LF is common to both texts and is
  // left out.
  EXPECT_EQ(b.undo.front().removed, "one two three");
  ASSERT_TRUE(undo(b));
  EXPECT_EQ(to_string(b), "one two three\n");
  ASSERT_TRUE(redo(b));
  EXPECT_EQ(to_string(b), "1 2 thr\n");
}

// The edit hands the old text's storage to its undo entry: a copy of the buffer (sharing the
// same original text) and a buffer whose text was built from pieces must both come out whole.
TEST(Edit, OldTextSurvivesInCopiesAndUndo) {
  const std::string text = "foo 1\nfoo 2\nfoo 3\n";
  struct Case {
    const char* name;
    bool typed_first;
  } cases[] = {{"original text", false}, {"text after typing", true}};
  for (auto& c : cases) {
    TextBuffer b = of_string(text);
    std::string expect_before = text;
    if (c.typed_first) {
      set_selection(b, 0, 0);
      insert_text(b, ">");
      expect_before = ">" + text;
      (void)to_string(b);
    }
    const TextBuffer copy = b;
    auto r = edit(b, ", s/foo/bar/g");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(to_string(b), c.typed_first ? ">bar 1\nbar 2\nbar 3\n" : "bar 1\nbar 2\nbar 3\n") << c.name;
    // Looked at before the undo, so a change that reached the copy is not hidden by b going back.
    EXPECT_EQ(to_string(copy), expect_before) << c.name;
    ASSERT_TRUE(undo(b)) << c.name;
    EXPECT_EQ(to_string(b), expect_before) << c.name;
    // Three LFs make 4 lines, since line_count includes the empty one after the last LF.
    EXPECT_EQ(line_count(b), 4) << c.name;
  }
}

// Replacements longer than their matches grow the text well past its first size, and the undo
// entry still gives the old text back.
TEST(Edit, GrowingReplacementsOnALargeText) {
  std::string text, subbed, wrapped;
  // For 7 the three lines are "a7", "<7|a7>" and "<a7>": the source, the wanted substitution and
  // the wanted wrapping.
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i);
    text += "a" + n + "\n";
    subbed += "<" + n + "|a" + n + ">\n";
    wrapped += "<a" + n + ">\n";
  }
  struct Case {
    const char* script;
    // A reference, so subbed and wrapped must be complete before the table is used and live as
    // long as it does.
    const std::string& want;
    // The loop script counts two changes a line, one for i and one for a, hence 40000; the
    // substitution counts one.
    int64_t changes;
  } cases[] = {{",s/a([0-9]+)/<\\1|&>/g", subbed, 20000}, {",x/a[0-9]+/ {i/</ a/>/}", wrapped, 40000}};
  for (const auto& c : cases) {
    TextBuffer b = of_string(text);
    auto r = edit(b, c.script);
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    EXPECT_EQ(to_string(b), c.want) << c.script;
    EXPECT_EQ(r->changes, c.changes) << c.script;
    EXPECT_EQ(b.undo.size(), 1u) << c.script;
    ASSERT_TRUE(undo(b)) << c.script;
    EXPECT_EQ(to_string(b), text) << c.script;
  }
}

TEST(Edit, SameTextAfterChangesRecordsNothing) {
  TextBuffer b = of_string("aaa");
  // Each "a" is replaced by an equal one: three changes are counted and the dot covers them, but
  // the result equals the old text, so no undo entry is made and the buffer is not marked dirty.
  auto r = edit(b, ",s/a/a/g");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->changes, 3);
  EXPECT_TRUE(b.undo.empty());
  EXPECT_FALSE(b.dirty);
  EXPECT_EQ(r->dot, (Addr_range{0, 3}));
}

TEST(Edit, BudgetAndLaterErrorsLeaveTheBufferAlone) {
  // The first statement succeeds; its work is dropped with the failing second one.
  TextBuffer b = of_string(std::string(40, 'a') + "\n");
  set_selection(b, 2, 5);
  b.dirty = false;
  const Snapshot before = snap(b);
  // After the first statement 39 a's remain in a row. (a*)*c can split such a run in exponentially
  // many ways and no c ever completes a match, so the search runs into its budget.
  auto r = edit(b, ",s/a/b/\n,x/(a*)*c/ d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), regex_budget_message);
  expect_same(before, snap(b), "budget");
}

TEST(Edit, ReplacementExpansion) {
  // Captures are most recent first: the first entry for a group is its last match.
  const std::vector<Regex_capture> caps = {{1, 3, 4}, {2, 1, 2}, {1, 0, 1}};
  // Each capture is group, start, end. Over "abcd" the latest match of group 1 is "d" and group 2
  // is "b"; the older {1, 0, 1} is passed over and group 3, which is absent, gives nothing, hence
  // "[d|b|]". A backslash makes "&" literal, is dropped before a letter without a meaning such as
  // q, and stays when it ends the replacement.
  struct Case {
    std::string repl, want;
  } cases[] = {
      {"&", "abcd"}, {"\\0", "abcd"}, {"[\\1|\\2|\\3]", "[d|b|]"}, {"\\&\\\\", "&\\"}, {"\\n\\t\\r", "\n\t\r"},
      {"x\\", "x\\"}, {"\\q", "q"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_plova_repl("abcd", 0, 4, caps, c.repl), c.want) << c.repl;
}

}  // namespace
