// Any bytes as Markdown: table detection, the row and separator readers, the inline tokenizer and
// the line classifiers must stay inside their lines and keep their shape guarantees.
#include "mox_workspace/markdown.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Cells must come in order within the line. As prev holds the last cell's stop and the test is
// strict, a cell stopping at 4 lets the next start at 5 at the earliest; starting prev at -1 lets
// the first cell begin at 0.
void check_cells(std::string_view line, const std::vector<mox_workspace::MdTableCell>& cells) {
  int prev = -1;
  for (const auto& c : cells) {
    check(c.start >= 0 && c.start <= c.text_start && c.text_start <= c.text_stop && c.text_stop <= c.stop &&
          c.stop <= static_cast<int>(line.size()) && c.start > prev);
    prev = c.stop;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mox_workspace;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = split_lines_bounds(text);
  const auto rows_plain = Md_table::detect_tables(lines);
  const auto rows_skipping = Md_table::detect_tables([](std::int64_t i) { return i % 7 == 3; }, lines);
  for (const auto* rows : {&rows_plain, &rows_skipping}) {
    std::int64_t prev = -1;
    for (const auto& [index, row] : *rows) {
      // Strictly rising indexes rule out duplicates, and the upper bound must be checked before
      // the index subscripts lines below.
      check(index > prev && index < static_cast<std::int64_t>(lines.size()));
      prev = index;
      check(!row.aligns.empty() && row.aligns.size() <= Md_table::max_columns && row.weights.size() == row.aligns.size());
      for (int w : row.weights) check(w >= Md_table::min_weight && w <= Md_table::max_weight);
      check_cells(lines[static_cast<std::size_t>(index)].text, row.cells);
    }
  }
  for (const auto& l : lines) {
    check_cells(l.text, Md_table::parse_row_cells(l.text));
    if (auto a = Md_table::parse_separator_row(l.text)) check(!a->empty());
    // Spans must tile the line: each is non-empty and starts where the last one stopped.
    int at = 0;
    for (const auto& s : Md_inline::tokenize(l.text)) {
      check(s.start == at && s.stop > s.start && s.text == l.text.substr(static_cast<std::size_t>(s.start),
                                                                        static_cast<std::size_t>(s.stop - s.start)));
      at = s.stop;
    }
    // Catches a tokenizer that stops short of the end; an empty line passes only with no spans.
    check(at == static_cast<int>(l.text.size()));
    if (auto t = Md_block::parse_task_item(l.text)) {
      // The mark is a byte of the line, so its bound is strict, while the text may start at the
      // very end.
      check(t->mark_pos < static_cast<int>(l.text.size()) && t->text_start <= static_cast<int>(l.text.size()));
    }
    if (auto q = Md_block::parse_blockquote(l.text)) check(*q <= static_cast<int>(l.text.size()));
    (void)Md_block::is_horizontal_rule(l.text);
  }
  const auto cells = Cells::parse_cells(text);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Indexes count from 1, and a cell may span a single line.
    check(cells[i].index == static_cast<int>(i + 1) && cells[i].start_line <= cells[i].end_line);
    if (i > 0) check(cells[i].start_line > cells[i - 1].end_line);
  }
  return 0;
}
