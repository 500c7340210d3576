/*
 * Scans Markdown bytes by hand, keeps nothing between calls, and reports a line that does not fit
 * with an empty vector, nullopt or false. The table code builds on the rest: detect_tables lets
 * parse_row_cells find the cells and parse_separator_row confirm the table, then measures cell
 * text with the inline tokenizer, so a change to the span rules also changes column weights.
 * toggle_selection_wrap stands apart, since it edits a text buffer.
 */
#include "mox_workspace/markdown.hpp"
#include "mox_workspace/text_helpers.hpp"


#include <algorithm>
#include <iterator>

namespace mox_workspace {

namespace {

bool is_word_ch(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_space(char c) { return c == ' ' || c == '\t'; }

using mox_workspace::trim;

}  // namespace

// ---- inline spans ----

namespace Md_inline {

namespace {

// blank_check refuses content that begins or ends with a space. boundary_check refuses an opener
// right after a word character and a closer right before one, so snake_case_name stays plain.
struct Delim {
  std::string_view text;
  MdSpanStyle style;
  bool blank_check;
  bool boundary_check;
};

// The first match wins, so longer runs of a character must stand before shorter ones. With **
// tried before ***, the line ***a*** would become a bold *a and a stray * at the end.
constexpr Delim delims[] = {
    {"`", MdSpanStyle::Code, false, false},         {"***", MdSpanStyle::Bold_italic, false, false},
    {"___", MdSpanStyle::Bold_italic, false, true}, {"**", MdSpanStyle::Bold, false, false},
    {"__", MdSpanStyle::Bold, false, true},         {"*", MdSpanStyle::Italic, true, false},
    {"_", MdSpanStyle::Italic, true, true},
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view line) : line_(line), n_(line.size()) {}

  // A byte that opens no span stays in the pending plain run. "a **b** c" gives Plain [0,2),
  // Marker [2,4), Bold [4,5), Marker [5,7), Plain [7,9).
  std::vector<MdSpan> run() {
    while (i_ < n_) {
      bool matched = false;
      for (std::size_t which = 0; which < std::size(delims); ++which) {
        if (try_delim(which)) {
          matched = true;
          break;
        }
      }
      if (!matched) ++i_;
    }
    push(p_, n_, MdSpanStyle::Plain);
    return std::move(spans_);
  }

 private:
  std::size_t find_closing(std::string_view d, std::size_t from) const { return line_.find(d, from); }

  // Passes over a closing delimiter that a word character follows.
  std::size_t find_closing_bounded(std::string_view d, std::size_t from) const {
    for (std::size_t j = line_.find(d, from); j != std::string_view::npos; j = line_.find(d, j + 1)) {
      const std::size_t after = j + d.size();
      if (after >= n_ || !is_word_ch(line_[after])) return j;
    }
    return std::string_view::npos;
  }

  // The scan only moves right, and the first closing at or after x is also the first at or after
  // any y in [x, that closing]; remembering the last answer per delimiter keeps a line full of
  // unmatched openers linear instead of quadratic.
  std::size_t closing(std::size_t which, std::size_t from) {
    Memo& m = memo_[which];
    // A start before m.from must search again, since it could have an earlier closing than the
    // remembered one.
    if (m.valid && from >= m.from && from <= m.result) return m.result;  // npos is above every from
    const Delim& d = delims[which];
    m = {true, from, d.boundary_check ? find_closing_bounded(d.text, from) : find_closing(d.text, from)};
    return m.result;
  }

  bool try_delim(std::size_t which) {
    const Delim& d = delims[which];
    const std::size_t k = d.text.size();
    if (d.boundary_check && i_ > 0 && is_word_ch(line_[i_ - 1])) return false;
    if (line_.substr(i_, k) != d.text) return false;
    const std::size_t j = closing(which, i_ + k);
    if (j == std::string_view::npos || j <= i_ + k) return false;
    // Only the nearest closing is considered; when it fails here, no later one is tried. Both 2 *
    // 3 * 4 and *a * b* therefore stay plain.
    if (d.blank_check && (line_[i_ + k] == ' ' || line_[j - 1] == ' ')) return false;
    push(p_, i_, MdSpanStyle::Plain);
    push(i_, i_ + k, MdSpanStyle::Marker);
    push(i_ + k, j, d.style);
    push(j, j + k, MdSpanStyle::Marker);
    i_ = p_ = j + k;
    return true;
  }

  // Dropping empty ranges here lets callers pass the pending plain run unchecked, as when two
  // spans touch.
  void push(std::size_t start, std::size_t stop, MdSpanStyle style) {
    if (stop <= start) return;
    spans_.push_back({static_cast<int>(start), static_cast<int>(stop), style,
                      std::string(line_.substr(start, stop - start))});
  }

  struct Memo {
    bool valid = false;
    std::size_t from = 0;
    std::size_t result = 0;
  };

  std::string_view line_;
  std::size_t n_;
  Memo memo_[std::size(delims)];
  std::size_t i_ = 0;  // scan position
  std::size_t p_ = 0;  // start of the pending plain run
  std::vector<MdSpan> spans_;
};

}  // namespace

std::vector<MdSpan> tokenize(std::string_view line) { return Tokenizer(line).run(); }

// Tries four cases in order: nothing selected, markers inside the selection, markers just outside
// it, and plain wrapping. Each makes one insert_text call.
void toggle_selection_wrap(Kesti_text::TextBuffer& b, std::string_view m) {
  namespace K = Kesti_text;
  const auto k = static_cast<std::int64_t>(m.size());
  if (b.anchor == b.caret) K::select_word_or_delim_at(b, b.caret);
  const auto [s, e] = K::selection_range(b);
  if (s >= e) {
    K::insert_text(b, std::string(m) + std::string(m));
    const std::int64_t between = K::caret(b) - k;
    K::set_selection(b, between, between);
    return;
  }
  const std::string t = K::selected_text(b);
  const auto l = static_cast<std::int64_t>(t.size());
  // The length test stops one marker from counting as both ends: a selected ** has only 2 of the 4
  // bytes needed. For **ab** selected at 10, the text becomes ab and the selection [10,12).
  if (l >= 2 * k && t.starts_with(m) && t.ends_with(m)) {
    K::insert_text(b, std::string_view(t).substr(m.size(), t.size() - 2 * m.size()));
    K::set_selection(b, s, s + l - 2 * k);
    return;
  }
  const std::string& whole = K::to_string(b);
  const auto len = static_cast<std::int64_t>(whole.size());
  if (s >= k && e + k <= len && std::string_view(whole).substr(static_cast<std::size_t>(s - k), m.size()) == m &&
      std::string_view(whole).substr(static_cast<std::size_t>(e), m.size()) == m) {
    // Widens the selection over both markers so that one insert replaces them with the text. With
    // **ab** and [2,4) selected, this selects [0,6) and ends at [0,2).
    K::set_selection(b, s - k, e + k);
    K::insert_text(b, t);
    K::set_selection(b, s - k, s - k + l);
    return;
  }
  K::insert_text(b, std::string(m) + t + std::string(m));
  // Selects the text without its markers, so the next toggle finds them just outside and removes
  // them. A selected ab at 3 ends up at [5,7).
  K::set_selection(b, s + k, s + k + l);
}

}  // namespace Md_inline

// ---- notebook cells ----

namespace Cells {

namespace {
constexpr std::string_view fence = "```";
constexpr std::string_view default_lang = "sh";
}  // namespace

std::vector<NotebookCell> parse_cells(std::string_view text) {
  std::vector<std::string_view> lines;
  // What follows the last LF is a line even when empty, so "a\n" gives two lines and an empty text
  // one.
  for (std::size_t start = 0;;) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::vector<NotebookCell> cells;
  const std::size_t n = lines.size();
  std::size_t i = 0;
  while (i < n) {
    const std::string_view t = trim(lines[i]);
    if (!t.starts_with(fence)) {
      ++i;
      continue;
    }
    const std::string_view info = trim(t.substr(fence.size()));
    std::string lang(info.substr(0, info.find(' ')));
    for (char& c : lang) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lang.empty()) lang = default_lang;
    // These defaults describe an unclosed cell: end is the last line, and code_stop lies past it
    // so that this line still counts as code. A closing fence sets both to its own index.
    std::size_t end = n - 1;
    std::size_t code_stop = n;  // one past the last code line
    for (std::size_t j = i + 1; j < n; ++j) {
      if (trim(lines[j]) == fence) {
        end = j;
        code_stop = j;
        break;
      }
    }
    std::string code;
    for (std::size_t j = i + 1; j < code_stop; ++j) {
      if (j > i + 1) code += '\n';
      code += lines[j];
    }
    cells.push_back({static_cast<int>(cells.size() + 1), std::move(lang), static_cast<int>(i),
                     static_cast<int>(end), std::move(code)});
    // Resumes past the closing fence, which would otherwise be read as the opener of another cell.
    i = end + 1;
  }
  return cells;
}

std::optional<NotebookCell> cell_at_line(const std::vector<NotebookCell>& cells, int line) {
  for (const auto& c : cells) {
    if (c.start_line <= line && line <= c.end_line) return c;
  }
  return std::nullopt;
}

}  // namespace Cells

// ---- pipe tables ----

namespace Md_table {

namespace {

std::pair<std::size_t, std::size_t> trim_bounds(std::string_view s, std::size_t a, std::size_t b) {
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return {a, b};
}

MdTableCell build(std::string_view line, std::size_t a, std::size_t b) {
  auto [ta, tb] = trim_bounds(line, a, b);
  return {static_cast<int>(a), static_cast<int>(b), static_cast<int>(ta), static_cast<int>(tb)};
}

// Accepts dashes with an optional colon at either end: :-: is Center, --: is Right, :-- and ---
// are Left. A lone colon leaves no dash and is refused.
std::optional<MdAlign> parse_sep_cell(std::string_view line, std::size_t a, std::size_t b) {
  if (a >= b) return std::nullopt;
  const bool left = line[a] == ':';
  const bool right = b - a >= 2 && line[b - 1] == ':';
  const std::size_t inner_a = a + (left ? 1 : 0);
  const std::size_t inner_b = b - (right ? 1 : 0);
  if (inner_a >= inner_b) return std::nullopt;
  for (std::size_t i = inner_a; i < inner_b; ++i) {
    if (line[i] != '-') return std::nullopt;
  }
  if (left && right) return MdAlign::Center;
  if (right) return MdAlign::Right;
  return MdAlign::Left;
}

// Marker spans are left out, so **ab** counts 2 and is raised to min_weight, 4; long cells stop at
// max_weight.
int cell_display_weight(std::string_view line, const MdTableCell& cell) {
  if (cell.text_stop <= cell.text_start) return min_weight;
  const auto text = line.substr(static_cast<std::size_t>(cell.text_start),
                                static_cast<std::size_t>(cell.text_stop - cell.text_start));
  std::size_t visible = 0;
  for (const auto& span : Md_inline::tokenize(text)) {
    if (span.style != MdSpanStyle::Marker) visible += Kesti_text::utf8_codepoints(span.text);
  }
  return static_cast<int>(std::clamp<std::size_t>(visible, min_weight, max_weight));
}

void update_weights(std::vector<int>& weights, std::string_view line, const std::vector<MdTableCell>& cells) {
  const std::size_t c = std::min(weights.size(), cells.size());
  for (std::size_t k = 0; k < c; ++k) weights[k] = std::max(weights[k], cell_display_weight(line, cells[k]));
}

}  // namespace

// Splits on pipes that are neither inside backticks nor behind a backslash, and returns offsets
// into the untrimmed line. The row | `a|b` | c | has two cells, `a|b` and c.
std::vector<MdTableCell> parse_row_cells(std::string_view line) {
  const std::size_t n = line.size();
  if (n == 0 || line.find('|') == std::string_view::npos) return {};
  auto [a, b] = trim_bounds(line, 0, n);
  if (a >= b) return {};
  const std::size_t area_start = line[a] == '|' ? a + 1 : a;
  std::size_t area_end = b;
  // Drops the closing pipe unless a backslash stands before it. The first test matters for a lone
  // |, whose only byte already served as the leading pipe; that line yields one empty cell.
  if (b - 1 >= area_start && line[b - 1] == '|' && !(b >= 2 && b - 2 >= a && line[b - 2] == '\\')) {
    area_end = b - 1;
  }
  std::vector<MdTableCell> cells;
  std::size_t cell_start = area_start;
  bool code = false;
  for (std::size_t i = area_start; i < area_end;) {
    const char c = line[i];
    if (c == '\\' && i + 1 < area_end) {
      i += 2;
    } else if (c == '`') {
      code = !code;
      ++i;
    } else if (c == '|' && !code) {
      cells.push_back(build(line, cell_start, i));
      cell_start = ++i;
    } else {
      ++i;
    }
  }
  cells.push_back(build(line, cell_start, std::max(cell_start, area_end)));
  // A single cell makes a row only with a pipe at one end of the line, so a \| b is no row.
  const bool outer_pipe = line[a] == '|' || line[b - 1] == '|';
  if (cells.size() >= 2 || outer_pipe) return cells;
  return {};
}

std::optional<std::vector<MdAlign>> parse_separator_row(std::string_view line) {
  const auto cells = parse_row_cells(line);
  if (cells.empty()) return std::nullopt;
  std::vector<MdAlign> aligns;
  aligns.reserve(cells.size());
  for (const auto& c : cells) {
    auto align = parse_sep_cell(line, static_cast<std::size_t>(c.text_start), static_cast<std::size_t>(c.text_stop));
    if (!align) return std::nullopt;
    aligns.push_back(*align);
  }
  return aligns;
}

// Looks for a row with a separator row right below, then takes the following rows as body until a
// line is skipped or is no row. Results carry the index stored in each record, not its place in
// lines.
std::vector<std::pair<std::int64_t, MdTableRow>> detect_tables(
    const std::function<bool(std::int64_t)>& skip, const std::vector<Line>& lines) {
  std::vector<std::pair<std::int64_t, MdTableRow>> out;
  const std::size_t n = lines.size();
  auto skipped = [&](std::size_t i) { return skip && skip(lines[i].index); };
  std::size_t i = 0;
  while (i < n) {
    if (skipped(i)) {
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    auto header = parse_row_cells(lines[i].text);
    std::optional<std::vector<MdAlign>> sep;
    if (!skipped(i + 1) && !header.empty()) sep = parse_separator_row(lines[i + 1].text);
    if (!sep) {
      ++i;
      continue;
    }
    // The wider of header and separator sets the column count, and body rows cannot add to it.
    // Rows keep all their cells, so a row may have more or fewer cells than aligns and weights.
    const std::size_t columns = std::min(std::max(header.size(), sep->size()), max_columns);
    std::vector<MdAlign> aligns(sep->begin(), sep->begin() + static_cast<std::ptrdiff_t>(std::min(columns, sep->size())));
    aligns.resize(columns, MdAlign::Left);
    std::vector<int> weights(columns, min_weight);
    update_weights(weights, lines[i].text, header);

    std::vector<std::vector<MdTableCell>> body;
    std::size_t j = i + 2;
    for (; j < n && !skipped(j); ++j) {
      auto cells = parse_row_cells(lines[j].text);
      if (cells.empty()) break;
      update_weights(weights, lines[j].text, cells);
      body.push_back(std::move(cells));
    }

    // Rows are emitted only now because each carries the final weights, which the last body row
    // could still raise.
    out.push_back({lines[i].index, {MdHeader{}, false, std::move(header), aligns, weights}});
    out.push_back({lines[i + 1].index,
                   {MdSeparator{}, body.empty(), parse_row_cells(lines[i + 1].text), aligns, weights}});
    for (std::size_t k = 0; k < body.size(); ++k) {
      out.push_back({lines[i + 2 + k].index,
                     {MdBody{static_cast<int>(k)}, k + 1 == body.size(), std::move(body[k]), aligns, weights}});
    }
    i = j;
  }
  return out;
}

std::vector<std::pair<std::int64_t, MdTableRow>> detect_tables(const std::vector<Line>& lines) {
  return detect_tables(nullptr, lines);
}

}  // namespace Md_table

// ---- line classifiers ----

namespace Md_block {

std::optional<TaskItem> parse_task_item(std::string_view line) {
  const std::size_t n = line.size();
  int indent = 0;
  std::size_t i = 0;
  for (; i < n && (line[i] == ' ' || line[i] == '\t'); ++i) indent += line[i] == '\t' ? 4 : 1;
  // Makes the reads up to i + 4 valid; the shortest item, "- [ ]", has exactly five bytes.
  if (n - i < 5) return std::nullopt;
  const char mark = line[i];
  const char state = line[i + 3];
  if ((mark != '-' && mark != '*' && mark != '+') || line[i + 1] != ' ' || line[i + 2] != '[' ||
      (state != ' ' && state != 'x' && state != 'X') || line[i + 4] != ']') {
    return std::nullopt;
  }
  const bool goes_on = i + 5 < n;
  if (goes_on && !is_space(line[i + 5])) return std::nullopt;
  // For "- [x] buy" mark_pos is 3 and text_start 6. For a bare "- [ ]" text_start is 5, the length
  // of the line, so the text is empty.
  return TaskItem{indent, state != ' ', static_cast<int>(i + 3), static_cast<int>(goes_on ? i + 6 : i + 5)};
}

std::optional<int> parse_blockquote(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '>') return std::nullopt;
  // A lone > gives the line's length, meaning an empty quote. "> a" gives 2, while >a and >> lack
  // the blank and are refused.
  if (i + 1 == line.size()) return static_cast<int>(i + 1);
  if (line[i + 1] == ' ') return static_cast<int>(i + 2);
  return std::nullopt;
}

bool is_horizontal_rule(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.size() < 3) return false;
  const char c = t.front();
  if (c != '-' && c != '*' && c != '_') return false;
  int count = 0;
  for (char b : t) {
    if (b == c) {
      ++count;
    } else if (b != ' ') {
      return false;
    }
  }
  // Blanks count towards the length test above but not here, so "- - -" is a rule and "- -" is
  // not.
  return count >= 3;
}

}  // namespace Md_block

}  // namespace mox_workspace
