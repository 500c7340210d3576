// Pipe tables and task items compared with the GitHub-flavoured reference renderer (cmark-gfm, run
// as a program). Where our rules and the reference overlap, both must read the same structure out
// of the text; where they are known to differ, the row names the difference and the test checks
// that the two really disagree there, so a row does not outlive its reason.

#include "mox_workspace/markdown.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

using namespace mox_workspace;

namespace {

// Writes the text to a temporary file, runs cmark-gfm on it and returns what it prints. The
// process id in the file name keeps test processes that run side by side apart; calls inside one
// process reuse the name, so they must not overlap. A failed run is recorded as a test failure,
// yet the output read so far is still returned and the caller goes on.
std::string run_reference(const std::string& markdown) {
  const auto path = std::filesystem::temp_directory_path() / ("mox_md_ref_" + std::to_string(getpid()) + ".md");
  // The stream is a temporary that dies at the end of this statement, so the file is flushed and
  // closed before the program opens it.
  std::ofstream(path, std::ios::binary) << markdown;
  const std::string cmd = "cmark-gfm -e table -e tasklist '" + path.string() + "'";
  std::string html;
  // popen starts a shell, so a missing cmark-gfm does not end up in the else branch: the shell
  // then exits with a non-zero status, which the check on pclose reports.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) html.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  std::filesystem::remove(path);
  return html;
}

// Drops everything from `<` to `>` and then decodes four entities. This works because the renderer
// writes a literal angle bracket in text as an entity: `<strong>bold</strong>` becomes `bold`,
// while `a &lt; b` becomes `a < b`. Decoding has to come after the tags are gone, or a decoded `<`
// would open a tag.
std::string strip_tags(std::string_view s) {
  std::string out;
  bool in_tag = false;
  for (char c : s) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out += c;
  }
  for (auto [entity, ch] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}}) {
    for (std::size_t at; (at = out.find(entity)) != std::string::npos;) out.replace(at, std::string_view(entity).size(), ch);
  }
  return out;
}

// Tables as "cols=N align=LCR head=[a|b] body=K", one per table, then the checkboxes as x and o.
std::string reference_summary(const std::string& html) {
  std::string out;
  for (std::size_t t = html.find("<table>"); t != std::string::npos; t = html.find("<table>", t + 1)) {
    const std::size_t end = html.find("</table>", t);
    const std::string table = html.substr(t, end - t);
    // A table without body rows has no `<tbody>`. The position is then npos, the head below is the
    // whole table, and the row count stays 0.
    const std::size_t body_at = table.find("<tbody>");
    const std::string head = table.substr(0, body_at);
    std::string aligns, cells;
    int cols = 0;
    for (std::size_t th = head.find("<th"); th != std::string::npos; th = head.find("<th", th + 1)) {
      // `<th` is also the beginning of `<thead>`. A header cell goes on with `>` or, when it
      // carries an alignment attribute, with a blank.
      if (head[th + 3] != '>' && head[th + 3] != ' ') continue;  // <thead>
      const std::size_t close = head.find('>', th);
      const std::string open = head.substr(th, close - th);
      // Explicit left and no alignment at all both read as L, and our_summary folds them the same
      // way.
      aligns += open.find("center") != std::string::npos ? 'C' : open.find("right") != std::string::npos ? 'R' : 'L';
      const std::size_t stop = head.find("</th>", close);
      // The post-increment counts the column and also leaves out the bar before the first cell,
      // since cols is still 0 there.
      cells += (cols++ ? "|" : "") + strip_tags(head.substr(close + 1, stop - close - 1));
    }
    int body = 0;
    if (body_at != std::string::npos) {
      // The search starts at the body, so the `<tr>` of the header is not counted.
      for (std::size_t tr = table.find("<tr>", body_at); tr != std::string::npos; tr = table.find("<tr>", tr + 1)) ++body;
    }
    out += "cols=" + std::to_string(cols) + " align=" + aligns + " head=[" + cells + "] body=" + std::to_string(body) + "\n";
  }
  out += "tasks=";
  for (std::size_t c = html.find("<input type=\"checkbox\""); c != std::string::npos;
       c = html.find("<input type=\"checkbox\"", c + 1)) {
    const std::size_t close = html.find("/>", c);
    // The search for the attribute stays inside this one tag. The type value `checkbox` does not
    // contain `checked`, so only the attribute can turn the item into an x.
    out += html.substr(c, close - c).find("checked") != std::string::npos ? 'x' : 'o';
  }
  return out;
}

// The visible text of a cell: emphasis markers dropped, an escaped pipe read as a pipe.
std::string visible(std::string_view cell) {
  std::string out;
  for (const auto& s : Md_inline::tokenize(cell)) {
    if (s.style != MdSpanStyle::Marker) out += s.text;
  }
  // Only the backslash is erased and the pipe stays: `f\|oo` becomes `f|oo`, as the reference
  // shows it.
  for (std::size_t at; (at = out.find("\\|")) != std::string::npos;) out.erase(at, 1);
  return out;
}

// Builds the same text as reference_summary, but from our own parser, so that the two can be
// compared as strings; a change to the format has to be made in both. Table rows arrive one by
// one: a header opens a new summary, body rows are counted, and flush closes the summary at the
// next header or at the end.
std::string our_summary(const std::string& markdown) {
  const auto lines = split_lines_bounds(markdown);
  // Lines of fenced cells are code, as they are for the reference.
  std::set<std::int64_t> code;
  for (const auto& cell : Cells::parse_cells(markdown)) {
    // Both end lines belong to the cell, hence the `<=`.
    for (int l = cell.start_line; l <= cell.end_line; ++l) code.insert(l);
  }
  auto skip = [&](std::int64_t line) { return code.contains(line); };
  std::string out;
  // The summary of the current table up to `body=`. The number is known only once all its rows
  // have passed.
  std::string pending;
  int body = 0;
  auto flush = [&] {
    // An empty pending means that no header has been seen yet, so the flush before the first table
    // writes nothing.
    if (!pending.empty()) out += pending + std::to_string(body) + "\n";
    pending.clear();
    body = 0;
  };
  for (const auto& [index, row] : Md_table::detect_tables(skip, lines)) {
    if (std::holds_alternative<MdHeader>(row.kind)) {
      flush();
      std::string aligns, cells;
      for (auto a : row.aligns) aligns += a == MdAlign::Center ? 'C' : a == MdAlign::Right ? 'R' : 'L';
      const std::string_view text = lines[static_cast<std::size_t>(index)].text;
      // A header may have another number of cells than the table has columns. The column count
      // comes from the alignments, and header cells beyond it are left out.
      for (std::size_t k = 0; k < row.cells.size() && k < row.aligns.size(); ++k) {
        const auto& c = row.cells[k];
        cells += (k ? "|" : "") + visible(text.substr(static_cast<std::size_t>(c.text_start),
                                                      static_cast<std::size_t>(c.text_stop - c.text_start)));
      }
      pending = "cols=" + std::to_string(row.aligns.size()) + " align=" + aligns + " head=[" + cells + "] body=";
    } else if (std::holds_alternative<MdBody>(row.kind)) {
      ++body;
    }
  }
  flush();
  out += "tasks=";
  for (const auto& l : lines) {
    // Task items are looked for in each line on its own, so lines of fenced cells have to be left
    // out here again.
    if (skip(l.index)) continue;
    if (auto item = Md_block::parse_task_item(l.text)) out += item->checked ? 'x' : 'o';
  }
  return out;
}

}  // namespace

TEST(MdReference, TablesAndTaskItemsAgreeWithTheReferenceRenderer) {
  struct Case {
    const char* name;
    std::string markdown;
    const char* known_difference;  // empty where the two must agree
  };
  // For the first row both sides must give `cols=2 align=LL head=[foo|bar] body=1` and then a line
  // `tasks=` with nothing after it.
  const Case cases[] = {
      // The pipe-table examples of the GitHub-flavoured Markdown description.
      {"basic table", "| foo | bar |\n| --- | --- |\n| baz | bim |\n", ""},
      {"alignments without outer pipes", "| abc | defghi |\n:-: | -----------:\nbar | baz\n", ""},
      {"escaped pipes and pipes in code", "| f\\|oo  |\n| ------ |\n| b `\\|` az |\n| b **\\|** im |\n", ""},
      {"a quote ends the table", "| abc | def |\n| --- | --- |\n| bar | baz |\n> bar\n", ""},
      {"a header and separator of different widths",
       "| abc | def |\n| --- |\n| bar |\n",
       "the reference needs as many separator cells as header cells; we take the larger count"},
      {"body rows of other widths", "| abc | def |\n| --- | --- |\n| bar |\n| bar | baz | boo |\n", ""},
      {"no body", "| abc | def |\n| --- | --- |\n", ""},
      {"a body line without a pipe",
       "| abc | def |\n| --- | --- |\n| bar | baz |\nbar\n\nbar\n",
       "the reference keeps any line up to a blank line in the body; we need a pipe"},
      // Further cases at the edges of the two rule sets.
      {"single column", "| a |\n|---|\n| b |\n", ""},
      {"explicit left and all three alignments", "a | b | c | d\n:-- | :-: | --: | ---\n1 | 2 | 3 | 4\n", ""},
      {"a paragraph line before the header", "text\n| a | b |\n| - | - |\n", ""},
      {"a setext heading is no table", "abc\n---\n", ""},
      {"a separator with a gap", "| a | b |\n| - - | - |\n", ""},
      {"emphasis in header cells", "| **bold** | *it* |\n| - | - |\n", ""},
      {"a table in a fenced cell", "```\n| a | b |\n| - | - |\n```\n", ""},
      {"two tables separated by a paragraph", "a|b\n-|-\nc|d\n\nx\n\ne|f\n-|-\n", ""},
      {"more than sixteen columns",
       "|1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16|17|\n|-|-|-|-|-|-|-|-|-|-|-|-|-|-|-|-|-|\n",
       "we keep at most 16 columns; the reference keeps them all"},
      {"an indented table",
       "    | a | b |\n    | - | - |\n",
       "four blanks make a code block for the reference; we trim any indentation"},
      // The task-list examples of the description, then the edges.
      {"task items", "- [ ] foo\n- [x] bar\n", ""},
      {"nested task items", "- [x] foo\n  - [ ] bar\n  - [x] baz\n- [ ] bim\n", ""},
      {"other list marks and an upper-case X", "* [x] a\n+ [X] b\n- [ ]\tc\n", ""},
      {"no blank after the bracket", "- [x]done\n", ""},
      {"no blank after the list mark", "-[x] done\n", ""},
      {"a blank after the bracket ends the line", "- [x] \n", ""},
      {"a bracket that ends the line",
       "- [x]\n",
       "the reference wants text or a blank after the bracket; we accept the bare item"},
      {"ordered task items",
       "1. [x] ordered\n",
       "the reference allows ordered list items; we know the -, * and + marks only"},
      {"a task item in a code block",
       "    - [x] code\n",
       "four blanks make a code block for the reference; we count them as indentation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reference = reference_summary(run_reference(c.markdown));
    const std::string ours = our_summary(c.markdown);
    // The view compares the characters; comparing the pointer with "" would not.
    if (std::string_view(c.known_difference).empty()) {
      EXPECT_EQ(ours, reference);
    } else {
      // When this fails, the two have come to agree: the row should then lose its reason and
      // become an ordinary one.
      EXPECT_NE(ours, reference) << "no longer differs: " << c.known_difference;
    }
  }
}
