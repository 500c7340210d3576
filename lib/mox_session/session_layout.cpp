/*
 * Turns a pane's body or tag text into positioned visual rows, maps pixels back to text bytes, and
 * draws monospace text in colour. compute_body_layout starts at the scroll line, picks a kind and
 * a geometry for each source line, splits it with wrap_line_segments and stacks the rows until the
 * box is full. Proportional rows are wrapped and hit-tested through the same x_of_byte_line, so
 * both agree on where a byte lies; monospace rows count columns instead. Positions are byte
 * offsets, kept on UTF-8 character boundaries by the stepping helpers. Layout also writes back: it
 * clamps the scroll offsets, records the pane's row count and may create diagram views.
 */
#include "mox_session/session_layout.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mox_session/session_canvas.hpp"
#include "mox_workspace/output_text.hpp"
#include "mox_workspace/text_columns.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Session_layout {

namespace {

namespace ws = mox_workspace;
using ws::MdSpanStyle;

// Counts runs of compute_body_layout, so a caller can tell whether a layout was computed again. It
// is atomic, so reading or resetting it from another thread is not a data race.
std::atomic<std::int64_t> layout_computes{0};

template <class T>
bool is(const LineKind& k) {
  return std::holds_alternative<T>(k);
}

// Continuation bytes have the bit pattern 10xxxxxx. A position is a character boundary when the
// byte there is not one of these, which is what the stepping functions test.
bool is_utf8_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The next character boundary after i (or the end).
int step_utf8(std::string_view text, int i) {
  int n = int(text.size());
  // At the end of the text this stays at the end instead of moving on, so a loop over boundaries
  // needs its own check against the length.
  int j = std::min(i + 1, n);
  while (j < n && is_utf8_cont(static_cast<unsigned char>(text[j]))) ++j;
  return j;
}

// The bytes of a first-segment task item or quote that belong to the list or quote marker; a
// continuation row starts with item text.
int keep_prefix(const LineKind& k, std::string_view text, bool cont) {
  if (cont) return 0;
  if (auto* t = std::get_if<kind::Task_item>(&k)) return std::min(int(text.size()), t->item.text_start);
  if (auto* q = std::get_if<kind::Quote>(&k)) return std::min(int(text.size()), q->prefix);
  return 0;
}

// A row may end after one of these bytes, which then stays on the upper row; no byte is dropped at
// a wrap.
bool is_break_byte(char c) {
  switch (c) {
    case ' ': case '\t': case ')': case ',': case '-': case '/': case ';': case ']': case '}': return true;
    default: return false;
  }
}

// Walks back from fit to the last break byte, but not below two fifths of fit, so that a long word
// does not leave a nearly empty row. With fit 50 and lo 1 the search covers bytes 49 down to 20: a
// space at 30 gives a cut at 31, and a space at 12 is ignored, so the word is cut at 50. The bound
// lo keeps the cut behind a list or quote marker.
int choose_break(int lo, std::string_view rest, int fit) {
  if (fit >= int(rest.size())) return fit;
  int floor_pos = std::max(lo, (2 * fit) / 5);
  for (int p = fit - 1; p >= floor_pos; --p)
    if (is_break_byte(rest[p])) return p + 1;
  return fit;
}

// The first character boundary at or after i.
int snap_up_utf8(std::string_view text, int i) {
  const int n = int(text.size());
  // The clamp lets callers probe past the end of the text: the gallops add a step without checking
  // the length first.
  i = std::clamp(i, 0, n);
  while (i < n && is_utf8_cont(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// The width of the candidate row rest[0, p) as that row is measured once it stands alone. Only the
// candidate is measured, never the rest of the line behind it, so fitting a row costs the row.
int row_width(const Measure& m, const FontScale& fs, const LineKind& k, std::string_view rest, int p, bool cont) {
  return x_of_byte_line(m, fs, k, rest.substr(0, std::size_t(p)), p, cont);
}

// The longest prefix of rest that fits max_w: all of it when it fits; on the monospace grid the
// bytes of the row's columns; for proportional kinds at least one character past the keep prefix,
// then the last character boundary whose row still fits while one character more would not. The
// proportional search gallops forward and then bisects, so a row costs about its own length times
// the logarithm of it however long the line behind it is.
int fit_prefix(const Measure& m, const FontScale& fs, const LineKind& k, std::string_view rest, int max_w, bool cont,
               int keep) {
  const int n = int(rest.size());
  // Columns are all one width here, so the fit is worked out without a search. The test for cell
  // <= 0 must come first, as it guards the division behind it. With max_w 400 and a cell of 8 a
  // row takes 50 columns.
  if (!is_proportional(k)) {
    const int cell = fs.mono_cell_px;
    if (cell <= 0 || byte_of_visual_col(rest, max_w / cell) == n) return n;
    int columns = std::max(2, max_w / std::max(6, cell));
    int fit = byte_of_visual_col(rest, columns);
    // A character wider than the columns yields 0 bytes; one whole character is taken then, so the
    // row still moves on.
    return fit == 0 ? step_utf8(rest, 0) : fit;
  }
  auto fits = [&](int p) { return row_width(m, fs, k, rest, p, cont) <= max_w; };
  // The first character past the marker is accepted without being measured. A box narrower than
  // that character thus still gets it, and wrapping goes forward.
  int good = step_utf8(rest, keep);
  if (good >= n) return n;
  int bad = -1;
  // The step doubles from the last fitting position. With keep 0 and one-byte characters good
  // starts at 1 and the probes are 17, 49 and 113; if 113 is too wide, the answer lies between 49
  // and 113. Reaching the end of the text means that all of it fits.
  for (int step = 16;; step *= 2) {
    const int probe = snap_up_utf8(rest, good + step);
    if (!fits(probe)) {
      bad = probe;
      break;
    }
    good = probe;
    if (good >= n) return n;
    if (step > n) step = n;
  }
  // Here good is accepted and bad is known to be too wide. The loop stops when no character
  // boundary is left between them.
  while (true) {
    const int next = step_utf8(rest, good);
    if (next >= bad) break;
    int mid = snap_up_utf8(rest, good + (bad - good) / 2);
    // Snapping up to a boundary can land on bad itself when few characters remain. Taking the next
    // boundary instead keeps mid strictly between the two, so each turn narrows the range and the
    // loop ends.
    if (mid <= good || mid >= bad) mid = next;
    if (fits(mid)) good = mid;
    else bad = mid;
  }
  return good;
}

// Indented fences count as well, and so do fences followed by a language name, since only the
// trimmed start of the line is looked at.
bool is_fence_line(std::string_view line) { return ws::trim(line).starts_with("```"); }

// How a line sits in the box: x_off is its distance from the body's left edge, gap the space above
// the text inside a row, and height the height of one row. The room in extra is added once, below
// the last row of the line, for outputs, drawings or spacing.
struct Geometry {
  int x_off = 0, gap = 0, height = 0, extra = 0;
};

// A source line of a body: a view into the body's text, the newline excluded.
struct Source_line {
  // The offsets count bytes from the start of the body, and the view points into the body's text,
  // so it must not be used after the body is edited.
  std::int64_t index = 0, start = 0, stop = 0;
  std::string_view text;
};

// Whether some "[media #" or "[canvas #" occurs; the rare "#" is looked for first.
bool may_hold_anchor(std::string_view body) {
  // This is only a cheap filter: a mark in the middle of a line counts too. The later line-by-line
  // parse decides what is really an anchor, so a false hit costs a scan and nothing else.
  for (std::size_t p = body.find('#'); p != std::string_view::npos; p = body.find('#', p + 1)) {
    const std::string_view upto = body.substr(0, p + 1);
    if (upto.ends_with("[media #") || upto.ends_with("[canvas #")) return true;
  }
  return false;
}

// What table detection needs of the lines: every line holding a "|" as it is, and each run of lines
// without one (which can neither be a row nor let a table run through) as one empty line, so a large
// body of prose is not copied line by line for it.
std::vector<ws::Line> table_candidates(const std::vector<Source_line>& lines) {
  // For two prose lines, two lines with bars and another prose line the result is an empty line,
  // the two rows and an empty line. Each entry keeps its original index, so detected rows can
  // still be matched to source lines.
  std::vector<ws::Line> out;
  bool in_gap = false;
  for (const auto& l : lines) {
    if (l.text.find('|') != std::string_view::npos) {
      out.push_back({l.index, l.start, l.stop, std::string(l.text)});
      in_gap = false;
    } else if (!in_gap) {
      out.push_back({l.index, l.start, l.stop, std::string()});
      in_gap = true;
    }
  }
  return out;
}

// Returns null when the pane has no output under this id. The pointer leads into the pane's own
// map, so it must not be kept once that entry is removed.
const Panel_ipc::CellOutput* output_of(const Pane& p, std::int64_t id) {
  auto it = p.outputs.find(id);
  return it == p.outputs.end() ? nullptr : &it->second;
}

}  // namespace

// Kinds left out here, such as table rows, anchors and rules, get exactly one row per source line,
// however wide their text is.
bool is_wrappable(const LineKind& k) {
  return is<kind::Heading1>(k) || is<kind::Heading2>(k) || is<kind::Heading3>(k) || is<kind::Paragraph>(k) ||
         is<kind::Mono_line>(k) || is<kind::Task_item>(k) || is<kind::Quote>(k) || is<kind::Cell_code>(k) ||
         is<kind::Cell_end>(k);
}

// Proportional kinds are measured with their fonts, the rest by column times cell width. Table
// rows belong here for hit testing although they are not wrappable, so x_of_byte_line needs a case
// for each kind listed; one without it would fall through to the column grid.
bool is_proportional(const LineKind& k) {
  return is<kind::Heading1>(k) || is<kind::Heading2>(k) || is<kind::Heading3>(k) || is<kind::Paragraph>(k) ||
         is<kind::Task_item>(k) || is<kind::Quote>(k) || is<kind::Table_row>(k);
}

bool equal_body_layout_cache_key(const BodyLayoutKey& a, const BodyLayoutKey& b) { return a == b; }

std::int64_t debug_layout_computes() { return layout_computes.load(); }
void reset_debug_layout_computes() { layout_computes.store(0); }

int Measure::text_width(FontSlot slot, int size, int tracking, int max_bytes, std::string_view text) const {
  // A negative or oversized byte count is brought into the text's range first. Without a measuring
  // function each width is 0, so all proportional text counts as fitting.
  std::string_view part = text.substr(0, std::clamp<std::size_t>(std::size_t(std::max(0, max_bytes)), 0, text.size()));
  if (part.empty() || !ops || !ops->measure_text) return 0;
  return ops->measure_text(win, slot, size, tracking, std::nullopt, part);
}

// ---- fonts of inline spans

SpanFont span_font_and_size(const Palette& pal, const FontScale& fs, MdSpanStyle style) {
  using T = Session_theme::Token;
  switch (style) {
    case MdSpanStyle::Plain: return {FontSlot::SERIF, fs.prose_px, pal[T::ink_primary], false};
    case MdSpanStyle::Bold: return {FontSlot::SERIF_BOLD, fs.prose_px, pal[T::ink_bright], false};
    case MdSpanStyle::Italic: return {FontSlot::SERIF_ITALIC, fs.prose_px, pal[T::ink_primary], false};
    case MdSpanStyle::Bold_italic: return {FontSlot::SERIF_BOLD_ITALIC, fs.prose_px, pal[T::ink_bright], false};
    case MdSpanStyle::Code: return {FontSlot::MONO, fs.mono_px, pal[T::accent], true};
    // Marker text is drawn two pixels smaller than code but not below 9: a mono_px of 14 gives 12,
    // and one of 10 gives 9.
    case MdSpanStyle::Marker: return {FontSlot::MONO, std::max(9, fs.mono_px - 2), pal[T::ink_muted5], false};
  }
  // Each listed style has returned by now; this covers a value outside the enumeration.
  return {FontSlot::SERIF, fs.prose_px, pal[T::ink_primary], false};
}

SpanFont table_span_font_and_size(bool is_header, const Palette& pal, const FontScale& fs, MdSpanStyle style) {
  using T = Session_theme::Token;
  // Table text is a little smaller than prose, with lower limits that keep it legible: sizes of 16
  // for prose and 14 for code become 14 and 13.
  const int th = std::max(11, fs.prose_px - 2);
  const int tm = std::max(10, fs.mono_px - 1);
  switch (style) {
    case MdSpanStyle::Plain:
      return is_header ? SpanFont{FontSlot::SANS_BOLD, th, pal[T::ink_bright], false}
                       : SpanFont{FontSlot::SANS, th, pal[T::ink_primary], false};
    case MdSpanStyle::Bold: return {FontSlot::SANS_BOLD, th, pal[T::ink_bright], false};
    case MdSpanStyle::Italic:
      return is_header ? SpanFont{FontSlot::SANS_BOLD_ITALIC, th, pal[T::ink_bright], false}
                       : SpanFont{FontSlot::SANS_ITALIC, th, pal[T::ink_primary], false};
    case MdSpanStyle::Bold_italic: return {FontSlot::SANS_BOLD_ITALIC, th, pal[T::ink_bright], false};
    case MdSpanStyle::Code:
      return {is_header ? FontSlot::MONO_BOLD : FontSlot::MONO, tm, pal[T::accent], true};
    case MdSpanStyle::Marker: return {FontSlot::MONO, std::max(9, tm - 2), pal[T::ink_muted5], false};
  }
  return {FontSlot::SANS, th, pal[T::ink_primary], false};
}

// ---- measuring

int visual_col_of_line_slice(std::string_view text, int byte) {
  // A negative offset counts as the start of the line; converted to an unsigned size it would
  // become a huge one.
  return ws::column_of_byte(text, std::size_t(std::max(byte, 0)));
}

int byte_of_visual_col(std::string_view text, int target) { return int(ws::byte_of_column(text, target)); }

int x_of_byte_rich_with(const Measure& m, const std::function<SpanFont(MdSpanStyle)>& font_of, std::string_view text,
                        int byte) {
  int b = std::clamp(byte, 0, int(text.size()));
  int x = 0;
  // The whole text is tokenized, not just the part before byte, so a span keeps its style when
  // byte falls inside it. With spans of bytes 0 to 4 and 4 to 10, byte 6 gives the full width of
  // the first plus that of the first two bytes of the second.
  for (const auto& span : ws::Md_inline::tokenize(text)) {
    if (span.start >= b) break;
    SpanFont f = font_of(span.style);
    if (span.stop <= b) {
      x += m.text_width(f.slot, f.size, 0, int(span.text.size()), span.text);
    } else {
      x += m.text_width(f.slot, f.size, 0, b - span.start, span.text);
      break;
    }
  }
  return x;
}

int x_of_byte_rich(const Measure& m, const FontScale& fs, std::string_view text, int byte) {
  // Colours do not change widths; the dark palette stands in for the frame's.
  const Palette& pal = Session_theme::dark_palette;
  return x_of_byte_rich_with(m, [&](MdSpanStyle s) { return span_font_and_size(pal, fs, s); }, text, byte);
}

std::pair<int, std::vector<Col_rect>> md_table_col_rects(int available, const std::vector<int>& weights) {
  const int n = int(weights.size());
  if (n == 0) return {0, {}};
  // A table may come out wider than the space given, because each column is granted at least 76
  // pixels: three columns in 120 pixels make a total of 228. That minimum also puts base at its
  // upper limit of 64.
  const int total = std::max(available, 76 * n);
  const int base = std::clamp(total / n, 28, 64);
  int sum = 0;
  for (int w : weights) sum += std::max(1, w);
  sum = std::max(1, sum);
  const int spare = std::max(0, total - n * base);
  std::vector<Col_rect> cols;
  int x = 0;
  for (int i = 0; i < n; ++i) {
    // Spare width is shared by weight, and the last column takes what integer division leaves
    // over, so the columns end exactly at total. For 400 pixels and weights 1 and 3 the spare is
    // 400 - 128 = 272, the first column gets 64 + 68 = 132 and the last 268. A weight below 1
    // counts as 1.
    int w = i < n - 1 ? base + spare * std::max(1, weights[i]) / sum : std::max(base, total - x);
    cols.push_back({x, w});
    x += w;
  }
  return {x, cols};
}

namespace {
std::function<SpanFont(MdSpanStyle)> table_fonts(const FontScale& fs, bool is_header) {
  // The function returned holds fs by reference and must not outlive it; the callers here use it
  // up before they return.
  return [&fs, is_header](MdSpanStyle s) {
    return table_span_font_and_size(is_header, Session_theme::dark_palette, fs, s);
  };
}
}  // namespace

// The cell has 10 pixels of padding on each side, and text wider than the inner width falls back
// to the left padding for any alignment. For a cell at 100 that is 120 wide and text of 40, the
// inner width is 100: left gives 110, centre 140 and right 170.
int md_table_cell_text_x(const Measure& m, const FontScale& fs, bool is_header, int cell_x, int cell_w,
                         ws::MdAlign align, std::string_view text) {
  const int tw = x_of_byte_rich_with(m, table_fonts(fs, is_header), text, int(text.size()));
  const int inner = std::max(8, cell_w - 20);
  switch (align) {
    case ws::MdAlign::Left: return cell_x + 10;
    case ws::MdAlign::Center: return cell_x + 10 + std::max(0, (inner - tw) / 2);
    case ws::MdAlign::Right: return cell_x + 10 + std::max(0, inner - tw);
  }
  return cell_x + 10;
}

int x_of_byte_md_table(const Measure& m, const FontScale& fs, const ws::MdTableRow& row, int table_width,
                       std::string_view text, int byte) {
  auto [total, cols] = md_table_col_rects(table_width, row.weights);
  if (cols.empty()) return 0;
  const int len = int(text.size());
  const int b = std::clamp(byte, 0, len);
  // A separator row has no cell text to measure, so its bytes are spread evenly over the table:
  // byte 2 of 8 in a table 400 wide lies at 100. The lower limit of 1 avoids dividing by zero on
  // empty text.
  if (std::holds_alternative<ws::MdSeparator>(row.kind)) return total * b / std::max(1, len);
  const bool header = std::holds_alternative<ws::MdHeader>(row.kind);
  auto fonts = table_fonts(fs, header);
  for (std::size_t i = 0; i < row.cells.size(); ++i) {
    // A row can have more cells than there are weights; what lies in the surplus cells is placed
    // at the table's right edge.
    if (i >= cols.size()) return total;
    const auto& c = row.cells[i];
    const auto [cx, cw] = cols[i];
    const auto align = i < row.aligns.size() ? row.aligns[i] : ws::MdAlign::Left;
    // The cell's offsets are clamped to the text at hand, and the stop to no less than the start,
    // so the slice below cannot run out of range.
    const int ts = std::clamp(c.text_start, 0, len), te = std::clamp(c.text_stop, ts, len);
    std::string_view content = text.substr(ts, te - ts);
    const int tx = md_table_cell_text_x(m, fs, header, cx, cw, align, content);
    // Four zones follow from left to right. Up to the cell's start the position is its left edge,
    // in the blanks before the text it is the start of the text, inside the text it is measured,
    // and in the blanks behind it stays at the text's end. The order of the tests matters, since
    // each relies on the previous one having failed.
    if (b <= c.start) return cx;
    if (b <= ts) return tx;
    // Text too long for its cell is held 4 pixels inside the right edge, so a caret position does
    // not move into the next column.
    if (b <= te) return std::min(tx + x_of_byte_rich_with(m, fonts, content, b - ts), cx + cw - 4);
    if (b <= c.stop) return std::min(tx + x_of_byte_rich_with(m, fonts, content, te - ts), cx + cw - 4);
  }
  return total;
}

int x_of_byte_line(const Measure& m, const FontScale& fs, const LineKind& k, std::string_view text, int byte,
                   bool cont) {
  const int b = std::clamp(byte, 0, int(text.size()));
  if (is<kind::Heading1>(k)) return m.text_width(FontSlot::SERIF_BOLD, fs.h1_px, 0, b, text);
  if (is<kind::Heading2>(k)) return m.text_width(FontSlot::SANS_BOLD, fs.h2_px, 1, b, text);
  if (is<kind::Heading3>(k)) return m.text_width(FontSlot::SANS_BOLD, fs.prose_px, 0, b, text);
  if (is<kind::Paragraph>(k)) return x_of_byte_rich(m, fs, text, b);
  if (is<kind::Task_item>(k) || is<kind::Quote>(k)) {
    const int prefix = keep_prefix(k, text, cont);
    // The marker of a task item or quote has no width here: its bytes all lie at 0, and x is
    // counted from the first byte of the item text. On a continuation row there is no marker and
    // the whole text counts.
    if (!cont && b <= prefix) return 0;
    return x_of_byte_rich(m, fs, text.substr(prefix), b - prefix);
  }
  if (auto* t = std::get_if<kind::Table_row>(&k)) return x_of_byte_md_table(m, fs, t->row, t->table_width, text, b);
  return visual_col_of_line_slice(text, b) * fs.mono_cell_px;
}

int byte_of_x_line(const Measure& m, const FontScale& fs, const LineKind& k, std::string_view text, int dx,
                   bool cont) {
  const int keep = keep_prefix(k, text, cont);
  // Positions left of the text give the first byte behind the marker, so a click cannot put the
  // caret inside a list or quote marker.
  if (dx <= 0) return keep;
  if (is_proportional(k)) {
    // x grows with the byte, so the nearest boundary is the last one left of dx or the first one at
    // or right of it; both are found by galloping and bisecting instead of measuring every boundary
    // of the row. Of boundaries drawn at the same x the later one wins.
    const int n = int(text.size());
    auto x_at = [&](int b) { return x_of_byte_line(m, fs, k, text, b, cont); };
    if (const int xk = x_at(keep); xk >= dx) {
      int at = keep;
      while (at < n && x_at(step_utf8(text, at)) == xk) at = step_utf8(text, at);
      return at;
    }
    int left = keep, right = -1;  // x_at(left) < dx <= x_at(right)
    // The step doubles as in fit_prefix, but on x. A probe that reaches the end and still lies
    // left of dx means that the position is right of the whole row, and the row's end is returned.
    for (int step = 16; right < 0; step = std::min(step, n) * 2) {
      const int probe = snap_up_utf8(text, left + step);
      if (x_at(probe) >= dx) right = probe;
      else if (probe >= n) return n;
      else left = probe;
    }
    while (step_utf8(text, left) < right) {
      int mid = snap_up_utf8(text, left + (right - left) / 2);
      if (mid <= left || mid >= right) mid = step_utf8(text, left);
      if (x_at(mid) >= dx) right = mid;
      else left = mid;
    }
    const int xr = x_at(right);
    // The nearer boundary wins, and a tie goes to the right one. With boundaries at 40 and 50, a
    // dx of 44 picks the left and 45 the right.
    if (dx - x_at(left) < xr - dx) return left;
    while (right < n && x_at(step_utf8(text, right)) == xr) right = step_utf8(text, right);
    return right;
  }
  const int cell = std::max(1, fs.mono_cell_px);
  // Half a cell is added so that the division rounds to the nearest column edge: with a cell of 8,
  // a dx of 11 gives column 1 and 12 gives column 2.
  return byte_of_visual_col(text, (dx + cell / 2) / cell);
}

int pixel_to_byte_pos(const Measure& m, const FontScale& fs, const TextRegion& r, int x, int y) {
  // A region without rows maps each point to offset 0. Otherwise the result is an offset into the
  // region's text, the row's start plus the byte within the row.
  if (!r.lines || r.lines->empty()) return 0;
  const auto& lines = *r.lines;
  const auto& first = lines.front();
  if (y < first.y) return first.start + byte_of_x_line(m, fs, first.kind, first.text, x - first.x, first.cont);
  const VisualLine* row = &lines.back();
  // The rows must be ordered from top to bottom, as the first one whose advance reaches past y is
  // taken. If none does, the last row stays chosen and the test below returns its end.
  for (const auto& l : lines)
    if (y < l.y + l.advance) {
      row = &l;
      break;
    }
  // The advance can include room below the text, such as an inline output. A point in that room
  // goes to the end of the row, whatever its x.
  if (y >= row->y + row->height) return row->stop;
  return row->start + byte_of_x_line(m, fs, row->kind, row->text, x - row->x, row->cont);
}

// ---- wrapping

std::vector<WrapSegment> wrap_line_segments(const Measure& m, const FontScale& fs, const LineKind& k, bool wrap,
                                            int max_w, int line_start, std::string_view text, int max_rows) {
  const int len = int(text.size());
  // Boxes narrower than 48 pixels are not wrapped, nor are kinds that take one row per line. Empty
  // text also gives one segment, so a blank line still takes up a row.
  if (!wrap || text.empty() || max_w < 48 || !is_wrappable(k))
    return {WrapSegment{line_start, line_start + len, std::string(text), false, false}};
  // A line that fits comes out of the first pass whole: its fit is its length.
  std::vector<WrapSegment> out;
  int consumed = 0;
  // The row limit keeps a very long line cheap. When it stops the loop early, the last segment is
  // still marked as having more text behind it, because its cut ends before len.
  for (int i = 0; consumed < len && i < std::max(1, max_rows); ++i) {
    std::string_view rest = text.substr(consumed);
    const bool cont = i > 0;
    const int k_keep = keep_prefix(k, rest, cont);
    const int fit = fit_prefix(m, fs, k, rest, max_w, cont, k_keep);
    const int brk = choose_break(k_keep + 1, rest, fit);
    // Each cut takes at least one byte and at least the marker, so the loop ends. The segments
    // join without gaps: with line_start 100 and a first cut of 31, the first covers 100 to 131
    // and the next starts at 131.
    const int cut = std::min(int(rest.size()), std::max({1, k_keep, brk}));
    out.push_back({line_start + consumed, line_start + consumed + cut, std::string(rest.substr(0, cut)), cont,
                   consumed + cut < len});
    consumed += cut;
  }
  return out;
}

// ---- inline outputs and anchors

std::vector<std::string> wrap_plain_mono_lines(bool wrap, int columns, const std::vector<std::string>& lines) {
  // With wrapping off or 8 columns or fewer the lines come back untouched, tabs included. Tabs are
  // expanded only on the wrapping path, where columns and bytes must be counted on the final text.
  if (!wrap || columns <= 8) return lines;
  std::vector<std::string> out;
  for (const auto& raw : lines) {
    std::string line = ws::expand_tabs_4(raw);
    const int n = int(line.size());
    if (ws::columns_of(line) <= columns) {
      out.push_back(std::move(line));
      continue;
    }
    int start = 0;
    while (start < n) {
      const std::string_view rest = std::string_view(line).substr(std::size_t(start));
      int end = start + int(ws::byte_of_column(rest, columns));
      if (end < n) {
        // Break points are sought only in the second half of the row. At 40 columns of plain
        // ASCII, a space at byte 30 ends the row at 31, while one at byte 10 is ignored and the
        // row is cut at 40.
        const int half = start + int(ws::byte_of_column(rest, columns / 2));
        for (int p = end - 1; p >= half; --p) {
          char c = line[p];
          if (c == ' ' || c == ',' || c == '-' || c == '/' || c == ';') {
            end = p + 1;
            break;
          }
        }
      }
      // At least one byte is taken even if the column lookup returns none, otherwise this loop
      // would not end.
      end = std::max(end, start + 1);
      out.push_back(line.substr(start, end - start));
      start = end;
    }
  }
  return out;
}

int canvas_fit_height(const ws::Canvas& c, int width) { return Session_canvas::canvas_render_dims(c, width).h; }

Output_rows inline_output_rows(bool wrap, int columns, const Panel_ipc::CellOutput& out) {
  Output_rows r;
  if (out.status != 0) r.status = out.status;
  std::span<const std::string> lines = out.lines;
  std::int64_t dropped = 0;
  // A first line that parses as a note about earlier lines is not shown as text. Its count goes
  // into hidden and its job id into the result, so the reader still learns how much is gone.
  if (auto note = lines.empty() ? std::nullopt : ws::parse_earlier_lines_note(lines.front())) {
    dropped = note->lines;
    r.job_id = note->job_id;
    lines = lines.subspan(1);
  }
  const auto all = wrap_plain_mono_lines(wrap, columns, std::vector<std::string>(lines.begin(), lines.end()));
  // When earlier lines were dropped, one row of the block is held back for the note that tells of
  // them.
  const int room = max_inline_output_lines - (dropped > 0 ? 1 : 0);
  if (int(all.size()) <= room) {
    r.rows = all;
    r.hidden = dropped;
    return r;
  }
  // Lines are taken whole from the end while they fit beside the note; the newest line alone is
  // cut to its last rows when it is longer than the block.
  const int fit = max_inline_output_lines - 1;
  std::vector<std::string> newest;
  std::size_t taken = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto rows = wrap_plain_mono_lines(wrap, columns, {*it});
    if (int(newest.size() + rows.size()) > fit) {
      // Nothing has been taken yet, so this line alone has more rows than fit, and stepping back
      // by fit from its end stays inside the vector.
      if (taken == 0) newest.assign(rows.end() - fit, rows.end());
      break;
    }
    // The lines are visited from newest to oldest, so each one goes in front to restore reading
    // order.
    newest.insert(newest.begin(), rows.begin(), rows.end());
    ++taken;
  }
  r.rows = std::move(newest);
  // A newest line that was cut still counts as shown, hence the minimum of 1. If the block held 12
  // rows, 100 lines of one row each would show 11 and hide 89; with 500 dropped before them,
  // hidden would be 589.
  r.hidden = std::int64_t(lines.size() - std::max<std::size_t>(taken, 1)) + dropped;
  return r;
}

int inline_output_height(bool wrap, int width, const FontScale& fs, const Panel_ipc::CellOutput& out) {
  const int cell = std::max(6, fs.mono_cell_px);
  // Twenty pixels are set aside for margins: a width of 300 with a cell of 8 gives 35 columns. The
  // lower limits keep the count usable in a very narrow pane.
  const int columns = std::max(16, (width - 20) / cell);
  const int n = inline_output_rows(wrap, columns, out).count();
  int total = n > 0 ? n * fs.mono_line_px + 8 : 0;
  for (const auto& c : out.canvases) total += canvas_fit_height(c, width) + 8;
  // Empty output takes no room at all; anything else gets a closing 8 pixels. Three rows of 18
  // come to 54 + 8 + 8 = 70, and a canvas 100 high adds 108 to that.
  return total > 0 ? total + 8 : 0;
}

// The text must already be trimmed, as the mark has to stand at its very start. Only the digits
// behind it are read: "[media #12]" gives 12, and so does the same text without its closing
// bracket. Without a digit there is no anchor.
std::optional<std::int64_t> parse_media_anchor_line(std::string_view t) {
  std::string_view rest;
  if (t.starts_with("[media #")) rest = t.substr(8);
  else if (t.starts_with("[canvas #")) rest = t.substr(9);
  else return std::nullopt;
  std::int64_t v = 0;
  std::size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    // A run of digits too long for the id saturates instead of wrapping.
    v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (rest[i] - '0');
  }
  if (i == 0) return std::nullopt;
  return v;
}

// Lines for which this holds show nothing of their own, so media_geometry can shrink them to 2
// pixels when there is no output 0.
bool is_silent_ui_anchor_0(std::string_view line) {
  auto t = ws::trim(line);
  return t.empty() || t == "[media #0]" || t == "[canvas #0]";
}

// ---- body and tag layout

BodyLayout compute_body_layout(const Measure& m, const FontScale& fs, Session_d2::View_table& views, Viewer_id vid, Pane& pane,
                               int left, int top, int width, int height) {
  // The pane is changed as well as read: view_rows and hscroll are set, and the body's scroll
  // position may move. The diagram views can gain entries too, so a layout served from a cache
  // skips these effects.
  layout_computes.fetch_add(1);
  using Panel_ipc::PanelMode;
  using Mox_node_srv::Badge_kind;
  // A view of the body is used throughout, and the source lines point into it, so the body's text
  // must not change before the layout is done.
  const std::string_view body = ws::Kesti_text::to_string(pane.body);
  const auto& starts = ws::Kesti_text::line_starts_of(pane.body);
  // An empty body counts as having no lines, so it yields no rows, and an output 0 gets no last
  // line to hang from.
  const std::int64_t count = body.empty() ? 0 : std::int64_t(starts.size());
  auto line_at = [&](std::int64_t i) {
    const std::int64_t start = starts[std::size_t(i)];
    // A line stops one byte before the next one starts, which leaves out the newline. For "ab\ncd"
    // the lines cover 0 to 2 and 3 to 5; the last has no successor and runs to the end of the
    // body.
    const std::int64_t stop = i + 1 < count ? starts[std::size_t(i + 1)] - 1 : std::int64_t(body.size());
    return Source_line{i, start, stop, body.substr(std::size_t(start), std::size_t(stop - start))};
  };
  const std::int64_t last_index = count - 1;
  // What needs the whole body (anchors, fences, cells, tables) is looked for line by line only when
  // its marks occur at all, so a large body of plain text costs a few scans and the rows shown.
  const bool any_fence = body.find("```") != std::string_view::npos;
  const bool any_anchor = may_hold_anchor(body);
  const bool any_pipe = body.find('|') != std::string_view::npos;
  bool has_anchor0 = false;
  for (std::int64_t i = 0; any_anchor && !has_anchor0 && i < count; ++i)
    has_anchor0 = parse_media_anchor_line(ws::trim(line_at(i).text)) == 0;
  const bool prose = pane.mode == PanelMode::Prose;
  const bool mono = pane.mode == PanelMode::Mono;
  // What the box holds in lines of this mode's height: where the view keeps the caret and a
  // growing body's end. A panel opened at its end (a log, a job's output) shows its end the first
  // time it is laid out, whatever its height.
  const int rows = std::max(1, (height - 8) / std::max(1, mono ? fs.mono_line_px : fs.prose_line_px));
  // A view_rows of 0 marks a pane not laid out before, so this test has to come before the
  // assignment below. The scroll line is read after both, since the call can move it.
  if (pane.view_rows == 0 && ws::Kesti_text::caret(pane.body) == ws::Kesti_text::length(pane.body))
    ws::Kesti_text::ensure_caret_visible(pane.body, rows);
  pane.view_rows = rows;
  const std::int64_t scroll = ws::Kesti_text::scroll_line(pane.body);

  std::vector<ws::NotebookCell> cells;
  std::map<std::int64_t, ws::MdTableRow> table_rows;
  // Cells are parsed before tables, because table detection asks in_cell whether a line lies
  // inside a cell; bars in code must not become table rows.
  if (prose && any_fence) cells = ws::Cells::parse_cells(body);
  if (prose && any_pipe) {
    std::vector<Source_line> all;
    all.reserve(std::size_t(count));
    for (std::int64_t i = 0; i < count; ++i) all.push_back(line_at(i));
    auto in_cell = [&](std::int64_t i) { return ws::Cells::cell_at_line(cells, int(i)).has_value(); };
    for (auto& [i, row] : ws::Md_table::detect_tables(in_cell, table_candidates(all)))
      table_rows.emplace(i, std::move(row));
  }
  const int table_w = std::max(120, width - 24);
  const int output_w = std::max(60, width - 28);
  // The indent grows with the cell width but not below 36: a cell of 8 gives 3 * 8 + 18 = 42.
  const int code_indent = std::max(36, 3 * fs.mono_cell_px + 18);
  const bool fill = pane.kind.kind == Badge_kind::Diagram;
  const bool wrap = pane.wrap;

  int y = top + 8;
  const int bottom = top + height;
  BodyLayout res;
  int max_line_w = 0;
  bool in_fence = false;

  auto media_geometry = [&](std::int64_t id, const Panel_ipc::CellOutput* o, bool implicit,
                            std::string_view line) {
    Geometry g{id == 0 ? 12 : 16, 2, 0, 0};
    g.extra = o ? inline_output_height(wrap, output_w, fs, *o) : (implicit ? 0 : 4);
    // An anchor 0 without output collapses to a thin strip if its line is blank or holds nothing
    // but the anchor. Other anchors keep a full row, so that their text can be seen.
    if (!o && id == 0 && is_silent_ui_anchor_0(line)) g.height = 2;
    else g.height = implicit ? fs.mono_line_px : fs.mono_line_px + 2;
    return g;
  };

  // Fences above the scroll line still open and close the fenced block the shown lines are in.
  for (std::int64_t i = 0; mono && any_fence && i < std::min(scroll, count); ++i)
    if (is_fence_line(line_at(i).text)) in_fence = !in_fence;
  for (std::int64_t i = std::max<std::int64_t>(0, scroll); i < count; ++i) {
    const Source_line line = line_at(i);
    const bool fence = mono && any_fence && is_fence_line(line.text);
    if (fence) in_fence = !in_fence;
    if (y >= bottom) break;
    const std::string_view trimmed = ws::trim(line.text);
    // Output 0 hangs from the last line of the body when no anchor 0 claims it. A cell or an
    // anchor on that line takes precedence below, and directory panes do not show it.
    const bool implicit_out =
        !has_anchor0 && line.index == last_index && output_of(pane, 0) != nullptr;

    std::optional<LineKind> k;
    Geometry g;
    auto implicit_anchor = [&] {
      const auto* o = output_of(pane, 0);
      k = kind::Media_anchor{0, o ? std::optional(*o) : std::nullopt};
      g = media_geometry(0, o, true, line.text);
    };
    if (pane.mode == PanelMode::Dir) {
      k = kind::Dir_entry{};
      g = {12, 2, fs.mono_line_px + 1, 0};
    } else if (mono) {
      // The closing fence has already switched in_fence off at this point, so fence is tested too;
      // both fence lines then look like the block they enclose. Inside such a block an anchor mark
      // is plain text.
      const bool fenced = in_fence || fence;
      auto id = fenced ? std::nullopt : parse_media_anchor_line(trimmed);
      if (id) {
        const auto* o = output_of(pane, *id);
        k = kind::Media_anchor{*id, o ? std::optional(*o) : std::nullopt};
        g = media_geometry(*id, o, false, line.text);
      } else if (implicit_out) {
        implicit_anchor();
      } else {
        k = kind::Mono_line{fenced};
        g = {12, 2, fs.mono_line_px, 0};
      }
    } else if (auto cell = ws::Cells::cell_at_line(cells, int(line.index))) {
      const int li = int(line.index);
      const bool closing = li == cell->end_line && cell->end_line > cell->start_line;
      if (ws::ascii_lower(ws::trim(cell->lang)) == "d2") {
        // The view is looked up by pane and cell index and carries the height and the choice
        // between source and drawing from one layout to the next.
        auto& view = Session_d2::get_or_create_view(views, int(vid), cell->index);
        if (li == cell->start_line) {
          // In a diagram pane the drawing fills the box. For a height of 600 it is 546 high, and
          // with the 30 pixel row, the 4 below and the 8 above it ends 12 pixels before the
          // bottom.
          const int dh = fill ? std::max(200, height - 54) : view.view_height;
          // The drawing is room below the cell's first line, so it needs no row of its own. While
          // the source is shown, the code rows take its place.
          const int extra = view.show_source ? 0 : dh + (fill ? 4 : 12);
          k = kind::D2_block{cell->index, view.show_source, dh, fill};
          g = {12, 4, 30, extra};
        } else if (!view.show_source) {
          // With the source hidden, the remaining lines of the cell produce no rows and leave y
          // where it is; the text after the cell follows the drawing directly.
          continue;
        } else if (closing) {
          k = kind::Cell_end{*cell, std::nullopt};
          g = {code_indent, 2, fs.mono_line_px, 4};
        } else {
          // The second value is the line's number within the cell, counting from 1 because the
          // header line is 0.
          k = kind::Cell_code{*cell, li - cell->start_line};
          g = {code_indent, 2, fs.mono_line_px, 0};
        }
      } else if (li == cell->start_line) {
        k = kind::Cell_header{*cell};
        g = {18, 4, fs.mono_line_px + 6, 0};
      } else if (closing) {
        // A cell's output hangs below its closing line and is found by the cell's index, the same
        // key that anchors use for their ids.
        const auto* o = output_of(pane, cell->index);
        k = kind::Cell_end{*cell, o ? std::optional(*o) : std::nullopt};
        g = {code_indent, 2, fs.mono_line_px, o ? inline_output_height(wrap, output_w, fs, *o) : 4};
      } else {
        k = kind::Cell_code{*cell, li - cell->start_line};
        g = {code_indent, 2, fs.mono_line_px, 0};
      }
    } else if (auto id = parse_media_anchor_line(trimmed)) {
      // From here on the order of the tests decides. Anchors come before the agent rule further
      // down, which would otherwise take "[media #3]" for an ordinary bracketed line.
      const auto* o = output_of(pane, *id);
      k = kind::Media_anchor{*id, o ? std::optional(*o) : std::nullopt};
      g = media_geometry(*id, o, false, line.text);
    } else if (implicit_out) {
      implicit_anchor();
    } else if (auto tr = table_rows.find(line.index); tr != table_rows.end()) {
      const auto& row = tr->second;
      if (std::holds_alternative<ws::MdHeader>(row.kind)) g = {12, 4, fs.mono_line_px + 8, 0};
      else if (std::holds_alternative<ws::MdSeparator>(row.kind)) g = {12, 0, 6, 0};
      else g = {12, 3, fs.mono_line_px + 6, 0};
      k = kind::Table_row{row, table_w};
    } else if (line.text.starts_with(">>> ") ||
               (pane.kind.kind == Badge_kind::Ai_agent && trimmed.starts_with("["))) {
      k = kind::Mono_line{false};
      g = {12, 2, fs.mono_line_px, 0};
    } else if (auto task = ws::Md_block::parse_task_item(line.text)) {
      // Nested items move right by one cell per indent step: an indent of 2 with a cell of 8
      // starts at 36 + 16 = 52.
      g = {36 + task->indent * fs.mono_cell_px, 3, fs.prose_line_px, 0};
      k = kind::Task_item{*task};
    } else if (ws::Md_block::is_horizontal_rule(line.text)) {
      k = kind::Rule{};
      g = {14, 2, 16, 0};
    } else if (auto q = ws::Md_block::parse_blockquote(line.text)) {
      k = kind::Quote{*q};
      g = {26, 3, fs.prose_line_px, 0};
    } else if (line.text.starts_with("# ")) {
      // A heading needs the space after its marks and no blank before them, so "#tag" stays a
      // paragraph. Four marks share the third level, and five or more are paragraph text.
      k = kind::Heading1{};
      g = {14, 3, fs.h1_line_px - 4, 4};
    } else if (line.text.starts_with("## ")) {
      k = kind::Heading2{};
      g = {14, 4, fs.h2_line_px - 2, 2};
    } else if (line.text.starts_with("### ") || line.text.starts_with("#### ")) {
      k = kind::Heading3{};
      g = {14, 3, fs.prose_line_px, 1};
    } else {
      k = kind::Paragraph{};
      g = {14, 3, fs.prose_line_px, 0};
    }

    const int x = left + g.x_off;
    const bool code_margin = is<kind::Cell_code>(*k) || is<kind::Cell_end>(*k);
    // The right margin is 14 pixels, or 18 for code. In a body 500 wide, a paragraph at offset 14
    // wraps at 472. The minimum of 48 is the smallest width that wrap_line_segments still wraps
    // at.
    const int wrap_w = std::max(48, left + width - x - (code_margin ? 18 : 14));
    // Rows below the box are never made: a long line costs the rows that are shown.
    const int rows_left = g.height > 0 ? (bottom - y + g.height - 1) / g.height : INT_MAX;
    const auto segs = wrap_line_segments(m, fs, *k, wrap, wrap_w, int(line.start), line.text, rows_left);
    for (std::size_t si = 0; si < segs.size(); ++si) {
      if (y >= bottom) break;
      const auto& s = segs[si];
      const bool last = si + 1 == segs.size();
      if (!wrap) {
        // Widths matter only without wrapping, where the pane can scroll sideways. Just the rows
        // laid out are measured, so the scroll range can change as the pane scrolls vertically.
        max_line_w = std::max(max_line_w, x - left + x_of_byte_line(m, fs, *k, s.text, int(s.text.size()), s.cont));
        const Panel_ipc::CellOutput* o = nullptr;
        if (auto* ce = std::get_if<kind::Cell_end>(&*k); ce && ce->output) o = &*ce->output;
        if (auto* ma = std::get_if<kind::Media_anchor>(&*k); ma && ma->output) o = &*ma->output;
        if (last && o)
          for (const auto& ol : o->lines)
            max_line_w = std::max(max_line_w, ws::columns_of(ol) * fs.mono_cell_px + 28);
      }
      // Only the last row of a wrapped line carries the extra room; otherwise an output's height
      // would be repeated under each row.
      const int adv = last ? g.height + g.extra : g.height;
      res.lines.push_back({s.start, s.stop, s.text, *k, y, x, y + g.gap, g.height, adv, s.cont, s.more});
      y += adv;
    }
  }

  res.max_hscroll = wrap ? 0 : std::max(0, max_line_w - std::max(40, width - 16));
  // The offset is clamped before the rows are shifted, so a pane scrolled far right comes back
  // when the rows now shown are shorter. A widest line of 900 in a width of 600 allows 900 - 584 =
  // 316.
  pane.hscroll = std::clamp(pane.hscroll, 0, res.max_hscroll);
  if (pane.hscroll > 0)
    for (auto& l : res.lines)
      if (!is<kind::Rule>(l.kind) && !is<kind::D2_block>(l.kind) && !is<kind::Cell_header>(l.kind))
        l.x -= pane.hscroll;
  return res;
}

TagLayout compute_tag_layout(const FontScale& fs, TextBuffer& tag, int box_x, int box_w, int text_x, int text_y,
                             int& tag_hscroll, int max_lines) {
  const auto lines = ws::split_lines_bounds(ws::Kesti_text::to_string(tag));
  const int n = std::max(1, int(lines.size()));
  const int visible = std::max(1, std::min(max_lines, n));
  // The scroll line is held so that the visible rows stay filled: with 5 lines and 3 visible, top
  // ranges from 0 to 2. A corrected value is written back to the buffer, which keeps it in step
  // with what is shown.
  const int top = std::max<int>(0, std::min<std::int64_t>(n - visible, ws::Kesti_text::scroll_line(tag)));
  if (top != ws::Kesti_text::scroll_line(tag)) ws::Kesti_text::set_scroll_line(tag, top);
  int widest = 0;
  for (const auto& l : lines) widest = std::max(widest, ws::columns_of(l.text) * fs.mono_cell_px);
  const int max_scroll = std::max(0, widest - std::max(24, box_w - (text_x - box_x) - 18));
  tag_hscroll = std::clamp(tag_hscroll, 0, max_scroll);
  TagLayout out{visible, max_scroll, {}};
  // The second bound matters for an empty tag: visible is at least 1 even if the split gave no
  // lines.
  for (int i = top; i < top + visible && i < int(lines.size()); ++i) {
    const auto& l = lines[i];
    const int y = text_y + (i - top) * fs.mono_line_px;
    out.lines.push_back({int(l.start), int(l.stop), l.text, kind::Mono_line{false}, y, text_x - tag_hscroll, y,
                         fs.mono_line_px, fs.mono_line_px, false, false});
  }
  return out;
}

// ---- colouring

// Bytes of non-ASCII characters belong to words, so a word such as "wörld" is one token.
bool is_ident_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}
bool is_ident_cont(unsigned char c) {
  // A hyphen or apostrophe joins a word once it has begun, so "foo-bar" and "don't" are one token
  // each, and that apostrophe does not open a string.
  return is_ident_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '\'';
}

bool is_code_keyword(std::string_view w) {
  // Whole words are compared, with case. The array size must be raised along with the list, or an
  // added word does not compile.
  static constexpr std::array<std::string_view, 36> words = {
      "async", "await", "begin", "class", "def",   "do",     "done",   "echo",  "else",
      "end",   "export", "false", "for",  "from",  "fun",    "function", "if", "import",
      "in",    "let",   "local", "match", "module", "mox",   "open",   "rec",   "return",
      "sig",   "struct", "then",  "true", "try",   "type",   "val",    "while", "with"};
  return std::find(words.begin(), words.end(), w) != words.end();
}

void draw_mono_str(const Measure& m, const FontScale& fs, int x, int y, Session_theme::Colour colour,
                   std::string_view text) {
  if (!m.ops || !m.ops->draw_text_styled || !m.win || text.empty()) return;
  m.ops->draw_text_styled(*m.win, FontSlot::MONO, fs.mono_px, x, y, 0, colour, text);
}

void draw_mono_syntax_line(const Measure& m, const Palette& pal, const FontScale& fs, int x, int y,
                           Session_theme::Colour base, std::string_view text) {
  using T = Session_theme::Token;
  const int n = int(text.size());
  auto at = [&](int i) { return static_cast<unsigned char>(text[i]); };
  // Tokens come left to right, so their columns are counted on from the last one.
  int col_byte = 0, col = 0;
  // Calls must go from left to right: from may not lie before the last token's start, or the
  // unsigned difference below wraps around.
  auto draw = [&](int from, int to, Session_theme::Colour c) {
    col += ws::column_of_byte(text.substr(std::size_t(col_byte)), std::size_t(from - col_byte));
    col_byte = from;
    draw_mono_str(m, fs, x + col * fs.mono_cell_px, y, c, text.substr(from, to - from));
  };
  int i = 0;
  while (i < n) {
    const unsigned char c = at(i);
    if (c == ' ') {
      ++i;
    } else if (c == '#' || text.substr(i).starts_with("//") || text.substr(i).starts_with("(*")) {
      // A comment mark colours the rest of the line. Nothing carries over to the next line, so
      // each one is coloured on its own.
      draw(i, n, pal[T::ink_muted5]);
      break;
    } else if (c == '"' || c == '\'') {
      int j = i + 1;
      while (j < n) {
        // A backslash skips the byte after it, so an escaped quote does not close the string. That
        // can carry j one past the end, hence the limit after the loop. A string left open is
        // coloured to the end of the line.
        if (at(j) == '\\') j += 2;
        else if (at(j) == c) {
          ++j;
          break;
        } else ++j;
      }
      j = std::min(j, n);
      draw(i, j, pal[T::folder_green]);
      i = j;
    } else if (is_ident_start(c)) {
      int j = i + 1;
      while (j < n && is_ident_cont(at(j))) ++j;
      draw(i, j, is_code_keyword(text.substr(i, j - i)) ? pal[T::code_kw] : base);
      i = j;
    } else if (c >= '0' && c <= '9') {
      int j = i + 1;
      while (j < n && ((at(j) >= '0' && at(j) <= '9') || at(j) == '.')) ++j;
      draw(i, j, pal[T::code_num]);
      i = j;
    } else {
      // The remaining bytes are gathered into one run up to the next space, word, digit, quote or
      // hash, so an operator such as "->" is drawn with a single call.
      int j = i + 1;
      while (j < n) {
        unsigned char d = at(j);
        if (d == ' ' || is_ident_start(d) || (d >= '0' && d <= '9') || d == '"' || d == '\'' || d == '#') break;
        ++j;
      }
      draw(i, j, pal[T::ink_muted1]);
      i = j;
    }
  }
}

void draw_tag_line_tokens(const Measure& m, const Palette& pal, const FontScale& fs, bool highlight_first, int x,
                          int y, std::string_view text) {
  using T = Session_theme::Token;
  const int n = int(text.size());
  bool after_bar = false;
  bool first = true;
  int i = 0, col_byte = 0, col = 0;
  // Columns are counted on from the previous token, so the bytes asked for must not decrease; each
  // token is drawn once, in order.
  auto x_at = [&](int byte) {
    col += ws::column_of_byte(text.substr(std::size_t(col_byte)), std::size_t(byte - col_byte));
    col_byte = byte;
    return x + col * fs.mono_cell_px;
  };
  while (i < n) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] == '|') {
      draw_mono_str(m, fs, x_at(i), y, pal[T::ink_muted5], "|");
      after_bar = true;
      first = false;
      ++i;
      continue;
    }
    int j = i;
    while (j < n && text[j] != ' ' && text[j] != '|') ++j;
    std::string_view w = text.substr(i, j - i);
    Session_theme::Colour c = pal[T::ink_muted1];
    // Once a bar has been seen, the words behind it take the accent colour to the end of the line.
    // Before it, the first word can be highlighted, and words starting with "!", "<" or ">" are
    // accented. A bar at the very start uses up the first place.
    if (after_bar) c = pal[T::accent];
    else if (first && highlight_first) c = pal[T::ink_bright];
    else if (w.starts_with("!") || w.starts_with("<") || w.starts_with(">")) c = pal[T::accent];
    draw_mono_str(m, fs, x_at(i), y, c, w);
    first = false;
    i = j;
  }
}

// ---- small operations

std::pair<std::string, std::string> split_word(std::string_view text) {
  // Splits at the first space and trims the remainder: "open  a b" gives "open" and "a b". A
  // leading space makes the first part empty.
  auto sp = text.find(' ');
  if (sp == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, sp)), std::string(ws::trim(text.substr(sp + 1)))};
}

// An owner that is not a body counts as a tag, even one for which region_pane finds no pane id.
// Callers that need the pane must therefore still check that result.
bool region_is_tag(const TextRegion& r) { return !std::holds_alternative<Session_state::BodyOf>(r.owner); }

std::optional<Viewer_id> region_pane(const TextRegion& r) {
  if (auto* t = std::get_if<Session_state::TagOf>(&r.owner)) return t->id;
  if (auto* b = std::get_if<Session_state::BodyOf>(&r.owner)) return b->id;
  return std::nullopt;
}

}  // namespace Session_layout
