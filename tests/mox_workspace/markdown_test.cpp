/*
 * Checks the markdown helpers: splitting a line into styled spans, finding code cells, tables,
 * task items, quotes and rules, and toggling markers around a selection in a text buffer. Several
 * parsers report byte offsets or line numbers, and small helpers turn offsets back into text so
 * that expectations stay readable. Tables of cases cover the chosen edge cases, and then a plain
 * tokenizer written in the test is compared with the real one on thousands of random lines. The
 * tests share only stateless helpers, so they can run in any order.
 */
#include "mox_workspace/markdown.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

using namespace mox_workspace;

namespace {

using S = MdSpanStyle;

// Spans as (style, text) for compact expectations; offsets are checked to touch separately.
std::vector<std::pair<S, std::string>> styled(std::string_view line) {
  std::vector<std::pair<S, std::string>> out;
  // Holds the end of the previous span. Each span must start there, so a gap or an overlap fails
  // at the first span that breaks the chain.
  int at = 0;
  for (const auto& s : Md_inline::tokenize(line)) {
    EXPECT_EQ(s.start, at) << line;
    EXPECT_LT(s.start, s.stop);
    EXPECT_EQ(s.text, line.substr(static_cast<std::size_t>(s.start), static_cast<std::size_t>(s.stop - s.start)));
    at = s.stop;
    out.emplace_back(s.style, s.text);
  }
  // The last span must reach the end of the line. An empty line has no spans, and at stays 0.
  EXPECT_EQ(at, static_cast<int>(line.size())) << line;
  return out;
}

std::vector<Line> lines_of(std::string_view text) { return split_lines_bounds(text); }

// The offsets count bytes from the start of the line, so the cells must come from parsing this
// same line.
std::vector<std::string> cell_texts(std::string_view line, const std::vector<MdTableCell>& cells) {
  std::vector<std::string> out;
  for (const auto& c : cells) {
    out.emplace_back(line.substr(static_cast<std::size_t>(c.text_start), static_cast<std::size_t>(c.text_stop - c.text_start)));
  }
  return out;
}

}  // namespace

TEST(MdInline, Tokenize) {
  using V = std::vector<std::pair<S, std::string>>;
  // A delimiter that fails stays plain text. In snake_case_name each underscore follows a word
  // character and cannot open a span, and in "* a *" the star touches a space. A tab does not
  // count as such a blank, so the tabbed case becomes italic.
  struct Case {
    std::string_view line;
    V spans;
  } cases[] = {
      {"", {}},
      {"a **bold** b", {{S::Plain, "a "}, {S::Marker, "**"}, {S::Bold, "bold"}, {S::Marker, "**"}, {S::Plain, " b"}}},
      {"`**x**`", {{S::Marker, "`"}, {S::Code, "**x**"}, {S::Marker, "`"}}},
      {"***w***", {{S::Marker, "***"}, {S::Bold_italic, "w"}, {S::Marker, "***"}}},
      // An opening *** without its partner falls back to ** at the same place.
      {"***w** x", {{S::Marker, "**"}, {S::Bold, "*w"}, {S::Marker, "**"}, {S::Plain, " x"}}},
      // A delimiter whose first partner leaves no content does not look further.
      {"***w*", {{S::Plain, "**"}, {S::Marker, "*"}, {S::Italic, "w"}, {S::Marker, "*"}}},
      {"snake_case_name", {{S::Plain, "snake_case_name"}}},
      {"a _word_ b", {{S::Plain, "a "}, {S::Marker, "_"}, {S::Italic, "word"}, {S::Marker, "_"}, {S::Plain, " b"}}},
      // A closing "__" followed by a word character is passed over.
      {"__b__c__ d__ e", {{S::Marker, "__"}, {S::Bold, "b__c"}, {S::Marker, "__"}, {S::Plain, " d__ e"}}},
      {"a*b*c", {{S::Plain, "a"}, {S::Marker, "*"}, {S::Italic, "b"}, {S::Marker, "*"}, {S::Plain, "c"}}},
      {"* a *", {{S::Plain, "* a *"}}},
      {"*\ta\t*", {{S::Marker, "*"}, {S::Italic, "\ta\t"}, {S::Marker, "*"}}},
      {"****", {{S::Plain, "****"}}},
      {"`unclosed", {{S::Plain, "`unclosed"}}},
      {"x `a` y `b`", {{S::Plain, "x "}, {S::Marker, "`"}, {S::Code, "a"}, {S::Marker, "`"}, {S::Plain, " y "},
                       {S::Marker, "`"}, {S::Code, "b"}, {S::Marker, "`"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(styled(c.line), c.spans) << c.line;
}

TEST(Cells, ParseCells) {
  const std::string text =
      "intro\n"
      "```Python extra\r\n"
      "print(1)\n"
      "print(2)\n"
      "```\n"
      "between\n"
      "  ```\n"
      "echo hi\n"
      "```` not a close\n";
  // The language is the first word after the fence in lower case, or sh when there is none. The
  // two line numbers are those of the opening and closing fences, and the text between them is
  // joined without a final line break.
  auto cells = Cells::parse_cells(text);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0], (NotebookCell{1, "python", 1, 4, "print(1)\nprint(2)"}));
  // Unclosed: runs to the last line (the empty one after the final LF).
  EXPECT_EQ(cells[1], (NotebookCell{2, "sh", 6, 9, "echo hi\n```` not a close\n"}));

  EXPECT_EQ(Cells::cell_at_line(cells, 4)->index, 1);
  EXPECT_EQ(Cells::cell_at_line(cells, 1)->index, 1);
  EXPECT_FALSE(Cells::cell_at_line(cells, 5));
  EXPECT_FALSE(Cells::cell_at_line(cells, 0));
  EXPECT_EQ(Cells::cell_at_line(cells, 9)->index, 2);

  struct Case {
    std::string_view text;
    std::vector<NotebookCell> cells;
  } cases[] = {
      {"", {}},
      {"```\n```", {{1, "sh", 0, 1, ""}}},
      {"````\nx\n```", {{1, "`", 0, 2, "x"}}},
      {"```JANET\n(print 1)\n```\n```\n", {{1, "janet", 0, 2, "(print 1)"}, {2, "sh", 3, 4, ""}}},
  };
  // A fence is three backticks and the rest names the language, so four backticks open a cell
  // whose language is a single backtick. That cell still closes at a line of three.
  for (const auto& c : cases) EXPECT_EQ(Cells::parse_cells(c.text), c.cells) << c.text;
}

// An outer pipe bounds the row and adds no empty cell, and blanks around each cell are trimmed. No
// cells at all means the line is not a row, which differs from the lone pipe, a row with one empty
// cell.
TEST(MdTable, RowCells) {
  using T = std::vector<std::string>;
  struct Case {
    std::string_view line;
    T cells;
  } cases[] = {
      {"", {}},
      {"no pipes", {}},
      {"a | b", {"a", "b"}},
      {"| a | b |", {"a", "b"}},
      {"|a|", {"a"}},
      {"|", {""}},
      {"| a \\| b |", {"a \\| b"}},   // an escaped pipe does not split
      {"a `|` b", {}},                // the only pipe is code and there is no outer pipe
      {"| a `|` b", {"a `|` b"}},
      {"a \\|", {"a \\|"}},           // escaped, so it stays in the cell, but still an outer pipe
      {"  |  x |\t", {"x"}},
      {"| | |", {"", ""}},
  };
  for (const auto& c : cases) {
    auto cells = Md_table::parse_row_cells(c.line);
    EXPECT_EQ(cell_texts(c.line, cells), c.cells) << c.line;
  }
}

// One dash is enough, with an optional colon on either side, and no colon means left. A single bad
// or empty cell rejects the whole row, so the result is nullopt and not a shorter list.
TEST(MdTable, SeparatorRows) {
  using A = MdAlign;
  struct Case {
    std::string_view line;
    std::optional<std::vector<A>> aligns;
  } cases[] = {
      {"-|:-", std::vector{A::Left, A::Left}},
      {"| ---: | :---: | --- |", std::vector{A::Right, A::Center, A::Left}},
      {"|:-:|--:|", std::vector{A::Center, A::Right}},
      {"| : | - |", std::nullopt},
      {"| :: |", std::nullopt},
      {"| - - |", std::nullopt},
      {"| -+- |", std::nullopt},
      {"| --- | |", std::nullopt},
      {"---", std::nullopt},  // not a row at all
      {"|---|", std::vector{A::Left}},
  };
  for (const auto& c : cases) EXPECT_EQ(Md_table::parse_separator_row(c.line), c.aligns) << c.line;
}

TEST(MdTable, DetectTables) {
  const std::string text =
      "| a | b | c |\n"         // 0
      "| :-: | --: |\n"          // 1  two alignments, three columns
      "| **bold** | x |\n"       // 2
      "plain\n"                  // 3
      "h1 | h2\n"                // 4
      "--- | ---\n"              // 5
      "\n"                       // 6  no body
      "| only |\n";              // 7  nothing but an empty line after it
  const auto lines = lines_of(text);
  auto rows = Md_table::detect_tables(lines);
  ASSERT_EQ(rows.size(), 5u);
  // The separator names only two columns, so the third one, which the header has, falls back to
  // left.
  const std::vector<MdAlign> first_aligns{MdAlign::Center, MdAlign::Right, MdAlign::Left};
  EXPECT_EQ(rows[0].first, 0);
  EXPECT_EQ(rows[0].second.kind, MdRowKind{MdHeader{}});
  EXPECT_FALSE(rows[0].second.is_last);
  EXPECT_EQ(rows[0].second.aligns, first_aligns);
  EXPECT_EQ(rows[1].second.kind, MdRowKind{MdSeparator{}});
  EXPECT_FALSE(rows[1].second.is_last);
  EXPECT_EQ(rows[2].first, 2);
  EXPECT_EQ(rows[2].second.kind, MdRowKind{MdBody{0}});
  EXPECT_TRUE(rows[2].second.is_last);
  // Markers do not count: "bold" is 4 code points.
  EXPECT_EQ(rows[2].second.weights, (std::vector<int>{4, 4, 4}));
  // All rows of a table carry the same weights, so a row can be laid out without looking at the
  // others.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(rows[k].second.weights, rows[2].second.weights);
  EXPECT_EQ(rows[3].first, 4);
  EXPECT_EQ(rows[4].first, 5);
  // With no body row, the separator itself is the last row of the table.
  EXPECT_TRUE(rows[4].second.is_last);

  // Skipping the separator line stops the table; skipping a body line ends the body there.
  EXPECT_EQ(Md_table::detect_tables(lines_of("a|b\n-|-\n")).size(), 2u);
  EXPECT_TRUE(Md_table::detect_tables([](std::int64_t i) { return i == 1; }, lines_of("a|b\n-|-\n")).empty());
  EXPECT_TRUE(Md_table::detect_tables([](std::int64_t i) { return i == 1; }, lines_of("a|b\n-|-\nc|d")).empty());
  auto cut = Md_table::detect_tables([](std::int64_t i) { return i == 3; }, lines_of("a|b\n-|-\nc|d\ne|f\ng|h"));
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_TRUE(cut[2].second.is_last);
}

TEST(MdTable, ColumnsAndWeightsAreBounded) {
  std::string header = "|";
  std::string sep = "|";
  for (int i = 0; i < 20; ++i) {
    header += " h |";
    sep += " - |";
  }
  // The first body cell has 45 letters to pass the cap of 44. The third is code holding two stars,
  // so its weight of 2 without the backticks rises to 4.
  auto rows = Md_table::detect_tables(lines_of(header + "\n" + sep + "\n| " + std::string(45, 'w') +
                                               " | \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 | `**` |"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].second.aligns.size(), 16u);
  EXPECT_EQ(rows[0].second.cells.size(), 20u);  // the cells themselves are all kept
  ASSERT_EQ(rows[0].second.weights.size(), 16u);
  EXPECT_EQ(rows[0].second.weights[0], 44);
  EXPECT_EQ(rows[0].second.weights[1], 5);  // five code points of two bytes each
  EXPECT_EQ(rows[0].second.weights[2], 4);
}

TEST(MdTable, NextTableStartsRightAfterABody) {
  auto rows = Md_table::detect_tables(lines_of("a|b\n-|-\nc|d\nnot a row\nx|y\n-|-"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3].first, 4);
  // A body row can itself be followed by a separator: it is then a body row, not a new header.
  auto glued = Md_table::detect_tables(lines_of("a|b\n-|-\nc|d\n-|-"));
  ASSERT_EQ(glued.size(), 4u);
  EXPECT_EQ(glued[3].second.kind, MdRowKind{MdBody{1}});
}

// The first number is the indent in columns, where a tab counts as 4; the other two are byte
// offsets of the check character and of the text after the box. In the tabbed case the x is at
// byte 4 and the text at byte 7. After the closing bracket there must be a blank or the end of the
// line.
TEST(MdBlock, TaskItems) {
  struct Case {
    std::string_view line;
    std::optional<TaskItem> item;
  } cases[] = {
      {"  - [x] done", TaskItem{2, true, 5, 8}},
      {"\t- [x] done", TaskItem{4, true, 4, 7}},
      {"- [x]", TaskItem{0, true, 3, 5}},
      {"* [ ] open", TaskItem{0, false, 3, 6}},
      {"+ [X]\tx", TaskItem{0, true, 3, 6}},
      {"-[x] done", std::nullopt},
      {"- [y] done", std::nullopt},
      {"- [x]done", std::nullopt},
      {"1. [x] done", std::nullopt},
      {"- [x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Md_block::parse_task_item(c.line), c.item) << c.line;
}

// A quote yields the offset where its content starts, so a bare > gives 1. The mark needs a space
// or the end of the line after it, and a tab does not serve. A rule needs at least three of one
// character, with only spaces between them.
TEST(MdBlock, QuotesAndRules) {
  struct Quote {
    std::string_view line;
    std::optional<int> start;
  } quotes[] = {
      {"> a", 2}, {">", 1}, {"  > a", 4}, {">a", std::nullopt}, {">> a", std::nullopt},
      {"\t> a", std::nullopt}, {">\ta", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : quotes) EXPECT_EQ(Md_block::parse_blockquote(c.line), c.start) << c.line;

  struct Rule {
    std::string_view line;
    bool rule;
  } rules[] = {
      {"---", true}, {"- - -", true}, {"___", true}, {"  ***  \r\n", true}, {"--", false},
      {"-*-", false}, {"-\t-\t-", false}, {"--- x", false}, {"", false}, {"* * * *", true},
  };
  for (const auto& c : rules) EXPECT_EQ(Md_block::is_horizontal_rule(c.line), c.rule) << c.line;
}

// The expected selection covers the inner text without its markers. For the caret at 6, the word
// hello spans 4 to 9, and the two stars put in front shift it to 6 to 11. On an empty line the
// range is empty, so the caret ends between the markers.
TEST(MdInline, ToggleSelectionWrap) {
  namespace K = Kesti_text;
  struct Case {
    const char* name;
    std::string text;
    std::int64_t anchor, caret;
    std::string marker;
    std::string after;
    std::int64_t sel_lo, sel_hi;
  } cases[] = {
      {"caret in a word wraps the word", "say hello now", 6, 6, "**", "say **hello** now", 6, 11},
      {"surrounding markers come off", "say **hello** now", 6, 11, "**", "say hello now", 4, 9},
      {"a selection that carries the markers", "say **hello** now", 4, 13, "**", "say hello now", 4, 9},
      {"a selection is wrapped as it is", "a b c", 0, 3, "*", "*a b* c", 1, 4},
      {"empty buffer", "", 0, 0, "`", "``", 1, 1},
      {"caret on an empty line", "a\n\nb", 2, 2, "`", "a\n``\nb", 3, 3},
      {"caret on a blank takes the line", "ab cd\nx", 2, 2, "*", "*ab cd*\nx", 1, 6},
      {"markers only as the selection", "****", 0, 4, "**", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = K::of_string(c.text);
    K::set_selection(b, c.anchor, c.caret);
    Md_inline::toggle_selection_wrap(b, c.marker);
    EXPECT_EQ(K::to_string(b), c.after);
    EXPECT_EQ(K::selection_range(b), std::pair(c.sel_lo, c.sel_hi));
    if (c.after != c.text) {
      EXPECT_TRUE(K::dirty(b));
      // Both markers must go in or come off as one undo step; otherwise the single undo below
      // would restore only half of the change.
      EXPECT_EQ(b.undo.size(), 1u);
      ASSERT_TRUE(K::undo(b));
      EXPECT_EQ(K::to_string(b), c.text);
    }
  }
  // Toggling twice gives the text back with the word still selected.
  auto b = K::of_string("say hello now");
  // Only a caret is set, inside hello. The first toggle must leave the word selected at 6 to 11
  // for the second to find the markers around it.
  K::set_selection(b, 7, 7);
  Md_inline::toggle_selection_wrap(b, "**");
  Md_inline::toggle_selection_wrap(b, "**");
  EXPECT_EQ(K::to_string(b), "say hello now");
  EXPECT_EQ(K::selected_text(b), "hello");
}

namespace {

// The tokenizer's rules written out plainly, without its remembered closing positions.
std::vector<MdSpan> naive_tokenize(std::string_view line) {
  // Order matters: code comes first, and longer runs come before shorter ones, or *** would be
  // taken as * with stars inside. With blank set, the content may not touch a space; with boundary
  // set, no word character may stand just outside the pair.
  struct D {
    std::string_view d;
    S style;
    bool blank, boundary;
  } delims[] = {{"`", S::Code, false, false},  {"***", S::Bold_italic, false, false},
                {"___", S::Bold_italic, false, true}, {"**", S::Bold, false, false},
                {"__", S::Bold, false, true},  {"*", S::Italic, true, false}, {"_", S::Italic, true, true}};
  // The cast is needed because isalnum is undefined for negative char values, which bytes above
  // 127 can have.
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::vector<MdSpan> out;
  // Empty ranges are dropped, so two adjacent pairs get no empty plain span between them.
  auto push = [&](std::size_t a, std::size_t b, S s) {
    if (b > a) out.push_back({int(a), int(b), s, std::string(line.substr(a, b - a))});
  };
  // i is the scan position and p the start of the plain text not yet pushed. The text from p to i
  // comes out only when a pair is found or the line ends.
  std::size_t i = 0, p = 0, n = line.size();
  while (i < n) {
    bool hit = false;
    for (const auto& d : delims) {
      const std::size_t k = d.d.size();
      if (d.boundary && i > 0 && word(line[i - 1])) continue;
      if (line.substr(i, k) != d.d) continue;
      std::size_t j = i + k;
      // The search starts right after the opener and stops at the first valid partner, even one
      // that leaves no content. A boundary delimiter followed by a word character is no partner,
      // so the search passes over it.
      for (; j + k <= n; ++j) {
        if (line.substr(j, k) == d.d && !(d.boundary && j + k < n && word(line[j + k]))) break;
      }
      // Without a partner the loop ends with j + k = n + 1, or starts beyond the end; a partner at
      // i + k encloses nothing. Either way the next, shorter delimiter gets its turn at the same
      // place.
      if (j + k > n || j <= i + k) continue;
      // The content has at least one character here, so both indexes are valid.
      if (d.blank && (line[i + k] == ' ' || line[j - 1] == ' ')) continue;
      push(p, i, S::Plain);
      push(i, i + k, S::Marker);
      push(i + k, j, d.style);
      push(j, j + k, S::Marker);
      // Scanning resumes after the closing marker, so the content is never searched for nested
      // pairs.
      i = p = j + k;
      hit = true;
      break;
    }
    // Moves on by one character and leaves p alone, which lets the failed delimiter join the
    // surrounding plain text.
    if (!hit) ++i;
  }
  push(p, n, S::Plain);
  return out;
}

}  // namespace

TEST(MdInline, TokenizeAgreesWithThePlainRulesOnRandomLines) {
  // The fixed seed and the plain modulo give the same lines on each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // Star and underscore are listed twice, so each is drawn 2 times in 8. That makes runs of two
  // and three common, where the delimiters compete.
  const std::string_view alphabet = "**__`` \ta";
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 23, so the empty line is covered as well.
    std::string line(rng() % 24, ' ');
    for (char& c : line) c = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(Md_inline::tokenize(line), naive_tokenize(line)) << '"' << line << '"';
  }
}
