// Panel bodies: the line layout's rows as the painters take them and the painter of body lines (prose
// with Markdown spans, headings, rules, tasks, quotes, monospaced code, directory rows), with
// selection, sweep and caret. Notebook cells, tables and D2 blocks are painted apart.

#include <algorithm>
#include <type_traits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_session/session_commands.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_render_body.hpp"
#include "mox_session/session_render_internal.hpp"
#include "mox_workspace/canvas.hpp"
#include "mox_workspace/code_files.hpp"
#include "mox_workspace/dir_tree.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/text_columns.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Session_render {

namespace KT = mox_workspace::Kesti_text;
using Session_theme::Token;
using FS = Mox_native::FontSlot;
using mox_workspace::MdSpanStyle;

namespace {

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }


}  // namespace

// A negative offset counts as 0, so a position before the line maps to column 0.
int visual_col_of_line_slice(std::string_view text, int64_t offset) {
  return mox_workspace::column_of_byte(text, std::size_t(std::max<int64_t>(offset, 0)));
}

// Takes face and size from the layout's own choice, so the widths measured here, the caret
// positions and the painted spans follow the same fonts as the line breaking.
Span_style span_font_and_size(const Session_theme::Palette& pal, const Session_theme::FontScale& fs,
                              MdSpanStyle style) {
  auto f = Session_layout::span_font_and_size(pal, fs, style);
  return {f.slot, f.size, f.colour, f.code};
}

// Byte offset to pixels inside a line, in the fonts its kind draws with.
int x_of_byte_line(Mox_session::Win win, const Session_theme::FontScale& fs, const Body_line& line, int64_t off) {
  // Callers pass a buffer position minus the line's start, which may fall outside the text;
  // clamping keeps every substr below within range.
  off = std::clamp<int64_t>(off, 0, static_cast<int64_t>(line.text.size()));
  switch (line.kind) {
    case Line_kind::ProseLine:
    case Line_kind::TaskLine:
    case Line_kind::QuoteLine: {
      // A task or quote row is painted without its leading marker, and l.x is where the text after
      // it begins. Offsets inside the marker therefore map to 0. With quote_at 2, offsets 0 to 2
      // give 0 and offset 5 gives the width of the three bytes after the marker.
      int64_t from = line.kind == Line_kind::TaskLine    ? line.task.text_start
                     : line.kind == Line_kind::QuoteLine ? line.quote_at
                                                         : 0;
      // A continuation row holds no marker, so its offsets count from its first byte.
      // draw_body_line makes the same distinction when it picks the text to paint; the two must
      // agree or the caret drifts from the glyphs.
      if (line.is_continuation) from = 0;
      // substr throws when its start lies past the end, so a marker length greater than this row's
      // text is cut back first.
      from = std::min<int64_t>(from, static_cast<int64_t>(line.text.size()));
      if (off <= from) return 0;
      // An empty palette is enough, because measuring uses the face and size and drops the colour.
      Session_theme::Palette pal{};
      int x = 0;
      for (const auto& sp : mox_workspace::Md_inline::tokenize(std::string_view(line.text).substr(size_t(from)))) {
        auto st = span_font_and_size(pal, fs, sp.style);
        // Span positions are relative to the tokenized tail, so the marker length is added back
        // before comparing with off. Bytes between two spans have no width of their own: with
        // spans 0..5 and 7..10, offset 6 lands at the end of the first span.
        int64_t a = from + sp.start, b = from + sp.stop;
        if (off <= a) break;
        auto n = static_cast<size_t>(std::min(off, b) - a);
        x += win.measure(st.font, st.size, std::string_view(sp.text).substr(0, n));
        if (off <= b) break;
      }
      return x;
    }
    case Line_kind::Heading1:
      return win.measure(FS::SERIF_BOLD, fs.h1_px, std::string_view(line.text).substr(0, size_t(off)));
    case Line_kind::Heading2:
      // The 1 matches the 1 that the Heading2 draw call passes where the other headings pass 0.
      // Changing one without the other would shift the caret and the selection away from the drawn
      // letters.
      return win.ops.measure_text(&win.h, FS::SANS_BOLD, fs.h2_px, 1, std::nullopt,
                                  std::string_view(line.text).substr(0, size_t(off)));
    case Line_kind::Heading3:
      return win.measure(FS::SANS_BOLD, fs.prose_px, std::string_view(line.text).substr(0, size_t(off)));
    case Line_kind::TableRow:
      // Column positions in a table depend on the width it was fitted to, so the layout that
      // fitted it does the conversion.
      return Session_layout::x_of_byte_md_table(Session_layout::Measure{&win.ops, &win.h}, fs, line.row, line.fit_w,
                                                line.text, int(off));
    default:
      // Cell arithmetic instead of measuring: for a tab followed by "ab", offset 2 is column 5,
      // thus five cell widths.
      return visual_col_of_line_slice(line.text, off) * fs.mono_cell_px;
  }
}

// Cuts a row by counting columns, without measuring it. The division rounds down, and the two
// extra columns cover the partly visible one at the edge: 100 px at 8 px a cell gives 12 + 2 = 14
// columns. A width of zero or less still yields two columns, and a cell of 0 is treated as 1 to
// avoid dividing by zero.
std::string_view mono_prefix_within(std::string_view text, int width, int cell) {
  const int columns = std::max(0, width) / std::max(1, cell) + 2;
  return text.substr(0, mox_workspace::byte_of_column(text, columns));
}

// Tabs are expanded from the start of the string passed in. A piece cut from the middle of a row
// has its tab stops counted from the cut, so a caller that splits a row containing tabs should
// expand it first.
void draw_mono_str(Mox_session::Win win, const Session_theme::FontScale& fs, int x, int y, Colour colour,
                   std::string_view text) {
  if (text.empty()) return;
  win.ops.draw_text_styled(win.h, FS::MONO, fs.mono_px, x, y, 0, colour, mox_workspace::expand_tabs_4(text));
}

void draw_mono_syntax_line(Mox_session::Win win, const Session_theme::Palette& pal,
                           const Session_theme::FontScale& fs, int x, int y, Colour base, std::string_view text) {
  Session_layout::draw_mono_syntax_line(Session_layout::Measure{&win.ops, &win.h}, pal, fs, x, y, base,
                                        mox_workspace::expand_tabs_4(text));
}

// D2 lines keep a raw pointer into `views`, and a missing view is created there on the way. The
// table and its entries must therefore stay in place for as long as the returned lines are used.
std::shared_ptr<std::vector<Body_line>> adapt_layout_lines(const std::vector<Session_layout::VisualLine>& in,
                                                          Session_d2::View_table& views, int64_t vid,
                                                          const Session_state::Pane& pane) {
  namespace K = Session_layout::kind;
  auto out = std::make_shared<std::vector<Body_line>>();
  // Filled at the first D2 block, so a body without one is not parsed for cells, and a body with
  // several is parsed once per call.
  std::optional<std::vector<mox_workspace::NotebookCell>> cells;
  for (const auto& v : in) {
    Body_line l;
    l.start = v.start;
    l.stop = v.stop;
    l.text = v.text;
    l.y = v.y;
    l.x = v.x;
    l.text_y = v.text_y;
    l.height = v.height;
    l.is_continuation = v.cont;
    l.wraps = v.more;
    // Line_kind starts as ProseLine, so a layout kind without a branch here would compile and be
    // painted as prose. A new kind needs its branch here as well as its cases in the painters.
    std::visit(
        [&](const auto& k) {
          using T = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<T, K::Dir_entry>) l.kind = Line_kind::DirRow;
          else if constexpr (std::is_same_v<T, K::Heading1>) l.kind = Line_kind::Heading1;
          else if constexpr (std::is_same_v<T, K::Heading2>) l.kind = Line_kind::Heading2;
          else if constexpr (std::is_same_v<T, K::Heading3>) l.kind = Line_kind::Heading3;
          else if constexpr (std::is_same_v<T, K::Paragraph>) l.kind = Line_kind::ProseLine;
          else if constexpr (std::is_same_v<T, K::Rule>) l.kind = Line_kind::RuleLine;
          else if constexpr (std::is_same_v<T, K::Mono_line>) {
            l.kind = Line_kind::MonoLine;
            l.in_fence = k.fenced;
          } else if constexpr (std::is_same_v<T, K::Task_item>) {
            l.kind = Line_kind::TaskLine;
            l.task = k.item;
          } else if constexpr (std::is_same_v<T, K::Quote>) {
            l.kind = Line_kind::QuoteLine;
            l.quote_at = k.prefix;
          } else if constexpr (std::is_same_v<T, K::Table_row>) {
            l.kind = Line_kind::TableRow;
            l.row = k.row;
            l.fit_w = k.table_width;
          } else if constexpr (std::is_same_v<T, K::Cell_header>) {
            l.kind = Line_kind::CellHeader;
            l.cell = k.cell;
          } else if constexpr (std::is_same_v<T, K::Cell_code>) {
            l.kind = Line_kind::CellCode;
            l.cell = k.cell;
            l.cell_row = k.line_no;
          } else if constexpr (std::is_same_v<T, K::Cell_end>) {
            l.kind = Line_kind::CellEnd;
            l.cell = k.cell;
            l.output = k.output;
          } else if constexpr (std::is_same_v<T, K::Media_anchor>) {
            l.kind = Line_kind::MediaAnchor;
            l.anchor_id = k.id;
            l.output = k.output;
          } else if constexpr (std::is_same_v<T, K::D2_block>) {
            l.kind = Line_kind::D2Block;
            if (!cells) cells = mox_workspace::Cells::parse_cells(KT::to_string(pane.body));
            // The layout's block carries just a cell index, so the cell itself is looked up in the
            // parsed list. If no cell has that index, l.cell stays default-constructed.
            for (const auto& c : *cells)
              if (c.index == k.cell_index) l.cell = c;
            l.view = &Session_d2::get_or_create_view(views, int(vid), k.cell_index);
            l.d2_height = k.show_source ? 0 : k.diagram_height;
            l.in_popout = pane.d2_link.has_value();
          }
        },
        v.kind);
    out->push_back(std::move(l));
  }
  return out;
}

// ---- Painting ----

namespace Body_paint {

void clip(const Body_ctx& c, int x, int y, int w, int h) { c.win.ops.set_clip(c.win.h, x, y, w, h); }

void fill(const Body_ctx& c, int x, int y, int w, int h, int r, Colour f, Colour b) {
  c.win.ops.fill_round_rect(c.win.h, x, y, w, h, r, f, b);
}

void line_(const Body_ctx& c, int x0, int y0, int x1, int y1, Colour col) {
  c.win.ops.draw_line(c.win.h, x0, y0, x1, y1, col);
}

// An id that no longer has a pane is ignored. key_focus is written last, so the body holds the
// keys whatever focus_viewer has set.
void focus_body(Session_state::SessionState& st, Session_state::Viewer_id vid) {
  if (!st.panes.contains(vid)) return;
  Session_state::focus_viewer(st, vid);
  st.key_focus = Session_state::BodyOf{vid};
}

// The actions hold the pane (and its diagram views) by address; an earlier event of the same pass
// may have closed the panel, and then the box does nothing.
void push_box(Body_ctx& c, int x, int y, int w, int h, std::function<void(int)> action) {
  c.st.frame.click_boxes.push_back(
      ClickBox{x, y, w, h, std::nullopt, [st = &c.st, vid = c.vid, pane = &c.pane, action = std::move(action)](int b) {
                 // The address is compared as well as the id: if the id now leads to another Pane
                 // object, the pointer held inside the action would be stale, and the click is
                 // dropped.
                 auto it = st->panes.find(vid);
                 if (it != st->panes.end() && &it->second == pane) action(b);
               }});
}

namespace {

// The front of a text that reaches at least room px in a face (all of it when it is narrower), found
// by doubling the measured length, so a span running far past the body's edge is not measured whole.
std::string_view covering_prefix(const Mox_session::Win& win, FS font, int size, std::string_view text, int room) {
  // With no room left there is nothing to cover, and the empty view makes the caller draw nothing.
  if (room <= 0) return {};
  // Tries 256, 512, 1024 bytes and so on. Text of up to 256 bytes is returned whole without
  // measuring, and the result may reach past the room, which the clip rectangle takes care of.
  for (std::size_t n = 256; n < text.size(); n *= 2) {
    // The cut moves forward over UTF-8 continuation bytes (10xxxxxx), so a character is never
    // split between the part kept and the part dropped.
    std::size_t cut = n;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    if (win.measure(font, size, text.substr(0, cut)) > room) return text.substr(0, cut);
  }
  return text;
}

}  // namespace

// Paints the inline spans of a text from x and returns the x after the last. `font_of` gives each
// span's face; a span set smaller than `base` (the size of the row's text) is centred on it.
int draw_span_run(const Body_ctx& c, const Body_line& l, int x, std::string_view text, int base,
                  const std::function<Span_style(MdSpanStyle)>& font_of) {
  const int right = c.body.x + c.body.w;
  for (const auto& sp : mox_workspace::Md_inline::tokenize(text)) {
    // Spans beyond the body's right edge are skipped, so for a long row the returned x is where
    // painting stopped and not the end of the whole text.
    if (x >= right) break;
    const auto s = font_of(sp.style);
    const std::string_view part = covering_prefix(c.win, s.font, s.size, sp.text, right - x);
    int w = c.win.measure(s.font, s.size, part);
    // The background reaches 2 px past the code on both sides without moving x, and is filled
    // before the text so that the glyphs stay on top.
    if (s.is_code && w > 0) fill(c, x - 2, l.y + 2, w + 4, l.height - 4, 2, c.pal[Token::inline_mono_bg]);
    // With a base of 16 and a span of 13 the text moves down (16 - 13) / 2 = 1 px; a span as large
    // as the base or larger stays at text_y.
    int d = s.size < base ? (base - s.size) / 2 : 0;
    c.win.ops.draw_text_styled(c.win.h, s.font, s.size, x, l.text_y + d, 0, s.colour, part);
    x += w;
  }
  return x;
}

}  // namespace Body_paint

namespace {

using namespace Body_paint;

void draw_vl_span(const Body_ctx& c, const Body_line& l, int64_t lo, int64_t hi, Colour col) {
  lo = std::max(lo, l.start);
  hi = std::min(hi, l.stop);
  if (lo >= hi) return;
  int x0 = l.x + x_of_byte_line(c.win, c.fs, l, lo - l.start);
  int x1 = l.x + x_of_byte_line(c.win, c.fs, l, hi - l.start);
  fill(c, x0, l.y + 1, std::max(6, x1 - x0), l.height - 2, 2, col);
}

// Rows of these kinds are cut by mono_prefix_within before drawing. A kind drawn in a proportional
// face must stay out of this list, since a cut by cell width could end before the body's edge.
bool is_monospaced(Line_kind k) {
  switch (k) {
    case Line_kind::DirRow: case Line_kind::MonoLine: case Line_kind::CellHeader: case Line_kind::CellCode:
    case Line_kind::CellEnd: case Line_kind::MediaAnchor: return true;
    default: return false;
  }
}

// Picks how draw_spans changes the faces: Prose leaves them alone, Task_checked mutes the colour
// of every span, and Quote sets just the Plain spans in muted serif italic, so bold or code inside
// a quote keeps its own look.
enum class Span_member { Prose, Task_checked, Quote };

int draw_spans(const Body_ctx& c, const Body_line& l, int x, std::string_view text, Span_member m) {
  return draw_span_run(c, l, x, text, c.fs.prose_px, [&](MdSpanStyle style) {
    auto s = span_font_and_size(c.pal, c.fs, style);
    if (m == Span_member::Task_checked) s.colour = c.pal[Token::ink_muted3];
    if (m == Span_member::Quote && style == MdSpanStyle::Plain) {
      s.font = FS::SERIF_ITALIC;
      s.colour = c.pal[Token::ink_muted1];
    }
    return s;
  });
}

// A start past the end gives an empty view where substr would throw, and a negative start counts
// as 0.
std::string_view tail(std::string_view s, int64_t from) {
  return from >= int64_t(s.size()) ? std::string_view{} : s.substr(size_t(std::max<int64_t>(0, from)));
}

// Paints what lies under a directory row's text and registers its toggle box; draw_dir_text adds
// the text later, after the selection, so the bands do not cover it.
void draw_dir_row(Body_ctx& c, const Body_line& l, int64_t caret) {
  const auto& b = c.body;
  const int cw = c.fs.mono_cell_px;
  if (c.focused && l.start <= caret && caret <= l.stop)
    fill(c, b.x + 4, l.y, b.w - 8, l.height, 2, c.pal[Token::dir_row_active]);
  auto kind = mox_workspace::Dir_tree::classify_line(l.text);
  int indent = 0;
  if (auto* f = std::get_if<mox_workspace::Dir_tree::Line_folder>(&kind)) indent = f->indent;
  if (auto* f = std::get_if<mox_workspace::Dir_tree::Line_file>(&kind)) indent = f->indent;
  // One vertical guide for every two columns of indent, centred in the first of the pair. With
  // indent 4 and 8 px cells they stand 4 and 20 px right of l.x.
  for (int i = 0; i < indent / 2; ++i)
    line_(c, l.x + 2 * i * cw + cw / 2, l.y, l.x + 2 * i * cw + cw / 2, l.y + l.height, c.pal[Token::rule_hairline]);
  bool parent = std::holds_alternative<mox_workspace::Dir_tree::Line_parent>(kind);
  bool folder = std::holds_alternative<mox_workspace::Dir_tree::Line_folder>(kind);
  if (parent || folder) {
    // The offset handed to the toggle command: the row's start for the parent row, and the
    // position just after the indent for a folder, where its marker stands. The cap at l.stop
    // keeps it inside the row.
    int64_t name = parent ? l.start : std::min(l.start + indent, l.stop);
    // The box ends after the four columns of the marker, so a click on a folder's name is not
    // taken here. It starts at b.x + 4 and w0 subtracts that 4, which puts its right edge at l.x +
    // cols * cw.
    int cols = parent ? 4 : indent + 4;
    // A row scrolled partly out of the body gets a box for its visible part only, so it does not
    // take clicks meant for what lies above or below.
    int y0 = std::max(l.y, b.y), y1 = std::min(l.y + l.height, b.y + b.h);
    int w0 = l.x - b.x + cols * cw - 4;
    if (y1 > y0 && w0 > 8) {
      auto& st = c.st;
      auto vid = c.vid;
      auto* pane = &c.pane;
      push_box(c, b.x + 4, y0, std::min(w0, b.w - 8), y1 - y0, [&st, vid, pane, name](int button) {
        if (button != 1 && button != 3) return;
        focus_body(st, vid);
        // The caret moves to the row before the command runs, and the command text carries the
        // same offset in decimal, such as "@tree_toggle:120".
        KT::set_selection(pane->body, name, name);
        Session_commands::dispatch_plumb(st, vid, &pane->body, "@tree_toggle:" + std::to_string(name));
      });
    }
  }
  line_(c, b.x + 8, l.y + l.height - 1, b.x + b.w - 8, l.y + l.height - 1, c.pal[Token::dir_row_rule]);
}

// Draws the row in pieces placed by column, because marker, name and trailing details have
// different colours. Pieces must start at the column they have in the whole row, or the caret and
// selection no longer match.
void draw_dir_text(const Body_ctx& c, const Body_line& l) {
  const int cw = c.fs.mono_cell_px;
  auto kind = mox_workspace::Dir_tree::classify_line(l.text);
  std::string_view t = l.text;
  if (std::holds_alternative<mox_workspace::Dir_tree::Line_parent>(kind)) {
    draw_mono_str(c.win, c.fs, l.x, l.text_y, c.pal[Token::accent], t);
  } else if (auto* f = std::get_if<mox_workspace::Dir_tree::Line_folder>(&kind)) {
    auto at = size_t(f->indent);
    // The min keeps substr from throwing on a row shorter than its indent; the piece is then
    // empty, matches no marker, and the row is drawn in one colour.
    auto m = t.substr(std::min(at, t.size()), 4);
    if (m == "[+] " || m == "[-] ") {
      draw_mono_str(c.win, c.fs, l.x + f->indent * cw, l.text_y, c.pal[Token::accent], m.substr(0, 3));
      draw_mono_str(c.win, c.fs, l.x + (f->indent + 4) * cw, l.text_y, c.pal[Token::folder_green],
                    tail(t, f->indent + 4));
    } else {
      draw_mono_str(c.win, c.fs, l.x, l.text_y, c.pal[Token::folder_green], t);
    }
  } else if (auto* fl = std::get_if<mox_workspace::Dir_tree::Line_file>(&kind)) {
    // The classifier counts in the tab-expanded row, and a file's indent leaves out the blanks that
    // stand where a folder has its marker: the name ends after all the leading blanks and the name.
    const std::string row = mox_workspace::expand_tabs_4(t);
    // For six blanks, "a.txt" and then "  12K", the first non-blank is at 6 and the name has 5
    // bytes, so n is 11: eleven bytes in the primary ink and the rest muted. A row of blanks alone
    // counts wholly as name.
    const size_t n = row.find_first_not_of(' ') == std::string::npos ? row.size()
                                                                      : row.find_first_not_of(' ') + fl->name.size();
    if (n <= row.size()) {
      std::string_view r = row;
      draw_mono_str(c.win, c.fs, l.x, l.text_y, c.pal[Token::ink_primary], r.substr(0, n));
      // The second piece is placed by columns and not by bytes, since a name with multi-byte
      // characters has more bytes than cells.
      draw_mono_str(c.win, c.fs, l.x + mox_workspace::columns_of(r.substr(0, n)) * cw, l.text_y,
                    c.pal[Token::ink_muted5], r.substr(n));
    } else {
      draw_mono_str(c.win, c.fs, l.x, l.text_y, c.pal[Token::ink_primary], t);
    }
  } else {
    draw_mono_str(c.win, c.fs, l.x, l.text_y, c.pal[Token::ink_muted5], t);
  }
}

void draw_task_box(Body_ctx& c, const Body_line& l) {
  if (l.is_continuation) return;
  const auto& b = c.body;
  // The 14 px box sits 20 px left of the text and is centred in the row, but at least 2 px from
  // its top: a 22 px row puts it 4 px down.
  int bx = l.x - 20, by = l.y + std::max(2, (l.height - 14) / 2);
  // The hover area is the box plus 2 px on each side, the same 18 px square that is registered for
  // clicks below, apart from the cut at the body's edge.
  bool hover = inside(c.st.mouse_x, c.st.mouse_y, bx - 2, by - 2, 18, 18);
  if (l.task.checked) {
    fill(c, bx, by, 14, 14, 2, c.pal[Token::accent], c.pal[Token::accent]);
    c.win.ops.draw_line_ex(c.win.h, bx + 3, by + 7, bx + 6, by + 10, 1.8f, Colour(0xffffffffu));
    c.win.ops.draw_line_ex(c.win.h, bx + 6, by + 10, bx + 11, by + 4, 1.8f, Colour(0xffffffffu));
  } else if (hover) {
    fill(c, bx, by, 14, 14, 2, c.pal[Token::bg_cell_hdr], c.pal[Token::accent]);
  } else {
    fill(c, bx, by, 14, 14, 2, c.pal[Token::bg_panel], c.pal[Token::rule_window]);
  }
  int y0 = std::max(b.y, by - 2), y1 = std::min(by + 16, b.y + b.h);
  if (y1 <= y0) return;
  auto& st = c.st;
  auto vid = c.vid;
  auto* pane = &c.pane;
  // mark_pos counts from the line's start, so this is the buffer position of the mark. Position
  // and checked state are captured at paint time and hold for the body as it was drawn.
  int64_t pos = l.start + l.task.mark_pos;
  bool checked = l.task.checked;
  push_box(c, bx - 2, y0, 18, y1 - y0, [&st, vid, pane, pos, checked](int button) {
    if (button != 1 && button != 2) return;
    if (pane->busy) return;
    focus_body(st, vid);
    // The body may have become shorter since the box was painted; a position now outside it is
    // ignored.
    if (pos < 0 || pos >= KT::length(pane->body)) return;
    // Selecting the one mark character makes the insert replace it, so the body keeps its length
    // and later offsets stay valid. The caret ends up just after the mark.
    KT::set_selection(pane->body, pos, pos + 1);
    KT::insert_text(pane->body, checked ? " " : "x");
    KT::set_selection(pane->body, pos + 1, pos + 1);
    st.needs_redraw = true;
    st.status = checked ? "Unchecked task item" : "Checked task item";
  });
}

// Paints one row from back to front: background and click boxes, selection, sweep, text, caret,
// then any output block. lo, hi and caret are buffer offsets, and rows outside them skip those
// parts by themselves.
void draw_body_line(Body_ctx& c, const Body_line& l, int64_t lo, int64_t hi, int64_t caret,
                    const std::optional<Sweep_band>& sweep) {
  const auto& b = c.body;
  const auto& p = c.pal;
  // Set anew for each row, because the previous row leaves its narrower text clip behind and
  // backgrounds need the full body width.
  clip(c, b.x, b.y, b.w, b.h);
  switch (l.kind) {
    case Line_kind::DirRow: draw_dir_row(c, l, caret); break;
    case Line_kind::Heading1:
      line_(c, b.x + 12, l.y + l.height - 1, b.x + b.w - 12, l.y + l.height - 1, p[Token::rule_hairline]);
      break;
    case Line_kind::RuleLine:
      line_(c, b.x + 14, l.y + l.height / 2, b.x + b.w - 14, l.y + l.height / 2, p[Token::rule_notebook]);
      break;
    case Line_kind::MonoLine:
      if (l.in_fence)
        fill(c, c.text_x, l.y, c.text_w, l.height, 0, p[Token::bg_code]);
      else if (starts_with(l.text, ">>> "))
        fill(c, b.x + 6, l.y, b.w - 12, l.height, 2, p[Token::agent_prompt_bg]);
      break;
    case Line_kind::TaskLine: draw_task_box(c, l); break;
    case Line_kind::QuoteLine:
      fill(c, b.x + 14, l.y, std::max(20, b.w - 26), l.height, 0, p[Token::bg_code]);
      fill(c, b.x + 14, l.y, 2, l.height, 0, p[Token::accent]);
      break;
    case Line_kind::TableRow: draw_table_row(c, l); break;
    case Line_kind::CellHeader: draw_cell_header(c, l); break;
    case Line_kind::CellCode: draw_cell_band(c, l, false); break;
    case Line_kind::CellEnd: draw_cell_band(c, l, true); break;
    case Line_kind::D2Block: draw_d2_header(c, l); break;
    case Line_kind::MediaAnchor:
      if (l.anchor_id > 0)
        fill(c, c.text_x, l.y, c.text_w, l.height, 3, p[Token::bg_cell_hdr], p[Token::rule_notebook]);
      break;
    default: break;
  }
  if (l.kind == Line_kind::D2Block) {
    // The header carries no text of its own; the caret alone marks it.
    if (c.focused && l.start <= caret && caret <= l.stop)
      fill(c, c.text_x + 2, l.y + 2, 2, std::max(2, l.height - 4), 0, p[Token::accent]);
    // A block that wraps over several rows gets its diagram once, under the last of them.
    if (!l.wraps) draw_d2_diagram(c, l);
    return;
  }
  // The text clip depends on the kind: a cell header stops 58 px short of the text area's right
  // edge, and code rows start 30 px in, so scrolled text does not run over those margins. The max
  // keeps the width positive in a very narrow panel.
  if (l.kind == Line_kind::CellHeader)
    clip(c, c.text_x + 2, b.y, std::max(8, c.text_w - 60), b.h);
  else if (l.kind == Line_kind::CellCode || l.kind == Line_kind::CellEnd)
    clip(c, c.text_x + 30, b.y, std::max(8, c.text_w - 32), b.h);
  else
    clip(c, b.x + 4, b.y, std::max(8, b.w - 8), b.h);
  if (lo < hi) draw_vl_span(c, l, lo, hi, c.focused ? p[Token::sel_bg] : p[Token::sel_bg_dim]);
  // Drawn after the selection, so the sweep's colour wins where both cover the same bytes.
  if (sweep) draw_vl_span(c, l, sweep->lo, sweep->hi, sweep->colour);
  // A row wider than the body (no wrap) is drawn up to the body's right edge only.
  const std::string_view shown = is_monospaced(l.kind) ? mono_prefix_within(l.text, b.x + b.w - l.x, c.fs.mono_cell_px)
                                                       : std::string_view(l.text);
  switch (l.kind) {
    case Line_kind::DirRow: draw_dir_text(c, l); break;
    case Line_kind::Heading1:
      c.win.ops.draw_text_styled(c.win.h, FS::SERIF_BOLD, c.fs.h1_px, l.x, l.text_y, 0, p[Token::ink_bright],
                                 covering_prefix(c.win, FS::SERIF_BOLD, c.fs.h1_px, l.text, b.x + b.w - l.x));
      break;
    case Line_kind::Heading2:
      c.win.ops.draw_text_styled(c.win.h, FS::SANS_BOLD, c.fs.h2_px, l.x, l.text_y, 1, p[Token::accent],
                                 covering_prefix(c.win, FS::SANS_BOLD, c.fs.h2_px, l.text, b.x + b.w - l.x));
      break;
    case Line_kind::Heading3:
      c.win.ops.draw_text_styled(c.win.h, FS::SANS_BOLD, c.fs.prose_px, l.x, l.text_y, 0, p[Token::ink_bright],
                                 covering_prefix(c.win, FS::SANS_BOLD, c.fs.prose_px, l.text, b.x + b.w - l.x));
      break;
    case Line_kind::ProseLine: draw_spans(c, l, l.x, l.text, Span_member::Prose); break;
    case Line_kind::MonoLine:
      // The order of the tests matters: a fence wins over everything, and in a code file a line
      // starting with ">>> " or "[" takes its special colour before syntax colouring is
      // considered.
      if (l.in_fence)
        draw_mono_syntax_line(c.win, p, c.fs, l.x, l.text_y, p[Token::code_base], shown);
      else if (starts_with(l.text, ">>> "))
        draw_mono_str(c.win, c.fs, l.x, l.text_y, p[Token::agent_orange], shown);
      else if (starts_with(l.text, "["))
        draw_mono_str(c.win, c.fs, l.x, l.text_y, p[Token::orange_chip_ink], shown);
      else if (c.code)
        draw_mono_syntax_line(c.win, p, c.fs, l.x, l.text_y, p[Token::ink_primary], shown);
      else
        draw_mono_str(c.win, c.fs, l.x, l.text_y, p[Token::ink_primary], shown);
      break;
    case Line_kind::TaskLine: {
      auto t = l.is_continuation ? std::string_view(l.text) : tail(l.text, l.task.text_start);
      int end = draw_spans(c, l, l.x, t, l.task.checked ? Span_member::Task_checked : Span_member::Prose);
      // The strike-through ends where draw_spans stopped, so it follows the real width of mixed
      // faces. It is left out when nothing was drawn.
      if (l.task.checked && end > l.x) {
        int sy = l.text_y + c.fs.prose_px / 2 + 1;
        line_(c, l.x, sy, end, sy, p[Token::ink_muted3]);
      }
      break;
    }
    case Line_kind::QuoteLine: {
      auto t = l.is_continuation ? std::string_view(l.text) : tail(l.text, l.quote_at);
      draw_spans(c, l, l.x, t, Span_member::Quote);
      break;
    }
    case Line_kind::CellHeader: draw_mono_str(c.win, c.fs, l.x, l.text_y, p[Token::ink_muted5], shown); break;
    case Line_kind::CellCode:
      draw_mono_syntax_line(c.win, p, c.fs, l.x, l.text_y, p[Token::code_base], shown);
      break;
    case Line_kind::CellEnd: draw_mono_str(c.win, c.fs, l.x, l.text_y, p[Token::ink_muted5], shown); break;
    case Line_kind::MediaAnchor: {
      auto t = mox_workspace::trim(l.text);
      // The two placeholder texts with id 0 and no output are left invisible; with an output
      // attached, the text is drawn as usual.
      if (!l.output && l.anchor_id == 0 && (t == "[media #0]" || t == "[canvas #0]")) break;
      draw_mono_str(c.win, c.fs, l.x, l.text_y, l.anchor_id > 0 ? p[Token::accent] : p[Token::ink_primary], shown);
      break;
    }
    default: break;
  }
  // On a wrapping row the caret at l.stop belongs to the next row, otherwise it would show twice.
  // For rows 0..40 and 40..55, caret 40 appears on the second only, and caret 55 at that row's end
  // when it is the last.
  if (c.focused && l.start <= caret && (l.wraps ? caret < l.stop : caret <= l.stop)) {
    int x = l.x + x_of_byte_line(c.win, c.fs, l, caret - l.start);
    fill(c, x, l.y + 2, 2, std::max(2, l.height - 4), 0, p[Token::accent]);
  }
  // Only the last row of a wrapped line draws the output, so the block appears once below the
  // whole line. Cells are identified by their index, media anchors by their own id.
  if (!l.wraps && l.output && l.kind == Line_kind::CellEnd) draw_output_block(c, l, l.cell.index);
  if (!l.wraps && l.output && l.kind == Line_kind::MediaAnchor) draw_output_block(c, l, int(l.anchor_id));
}

}  // namespace

std::optional<Sweep_band> active_sweep_band(const Session_state::SessionState& st, const Session_theme::Palette& pal,
                                            const TextBuffer& buffer) {
  // Buffers are compared by address, so the band shows just in the panel whose body or other
  // buffer is being swept, even if another holds the same text.
  if (!st.sweep_region || st.sweep_region->buffer.get() != &buffer) return std::nullopt;
  auto span = st.sweep.active_sweep();
  if (!span) return std::nullopt;
  if (auto* e = std::get_if<mox_workspace::SweepSpan::Exec_span>(&*span))
    return Sweep_band{e->lo, e->hi, pal[Token::sweep_exec]};
  // std::get throws when the variant holds neither kind, so a third kind of span would need a
  // branch before this line.
  const auto& k = std::get<mox_workspace::SweepSpan::Look_span>(*span);
  return Sweep_band{k.lo, k.hi, pal[Token::sweep_look]};
}

void draw_hscroll_thumb(Mox_session::Win win, const Session_theme::Palette& pal, const TextRegion& g, int inset,
                        int bottom_offset, int min_track, int min_thumb, int height, bool active) {
  int s = g.hscroll ? *g.hscroll : 0, m = g.max_scroll;
  int track = std::max(min_track, g.w - 2 * inset);
  // The thumb has the same share of the track as the view has of the whole width. With w 400,
  // inset 6 and max_scroll 388, the track is 388 and the thumb 388 * 388 / 776 = 194 px; a scroll
  // of 194 moves it 97 px, and full scroll puts it flush with the track's end.
  int thumb = std::max(min_thumb, std::min(track, track * track / std::max(1, track + m)));
  int x = g.x + inset + ((track - thumb) * s) / std::max(1, m);
  int y = g.y + g.h - bottom_offset;
  win.ops.fill_round_rect(win.h, x, y, thumb, height, 1, active ? pal[Token::accent] : pal[Token::sbar_thumb], 0);
}

// Paints the background and then one of two things: the shared-memory canvas if the pane has a
// frame, or the laid-out lines with selection, caret and sweep. `lines` must have been laid out
// for this same region, since their positions are used as they are.
void draw_pane_body(Session_state::SessionState& st, Mox_session::Win win, const Session_theme::Palette& pal,
                    const Session_theme::FontScale& fs, Session_state::Viewer_id vid, Session_state::Pane& pane,
                    const TextRegion& region, const std::vector<Body_line>& lines, bool focused) {
  win.ops.set_clip(win.h, region.x, region.y, region.w, region.h);
  win.ops.fill_round_rect(win.h, region.x, region.y, region.w, region.h, 0, pal[Token::bg_panel], 0);
  // Text gets a margin of 10 px on both sides and at least 40 px of width, so in a very narrow
  // region the text area is wider than the region and the clip cuts it.
  Body_ctx c{st, win, pal, fs, vid, pane, region, focused, region.x + 10, std::max(40, region.w - 20),
             mox_workspace::is_code_path(mox_workspace::Kesti_text::parse_tag_path(mox_workspace::Kesti_text::to_string(pane.tag)))};
  if (pane.shm_frame) {
    const auto& cv = *pane.shm_frame;
    bool has_3d = std::any_of(cv.prims.begin(), cv.prims.end(), [](const mox_workspace::CanvasPrim& p) {
      return std::holds_alternative<mox_workspace::canvas::Wgpu>(p);
    });
    // Read before drawing, so that a higher value afterwards shows that 3D work was drawn during
    // this call.
    auto gen0 = win.ops.wgpu3d_draw_gen(win.h);
    auto env = make_ui_env(c, 0);
    Session_canvas::draw_canvas(canvas_hit_cb(c), canvas_overlay_sink(c, 0), &env, win, pal, region.x + 4,
                                region.y + 4, region.w - 8, region.y, region.y + region.h, cv);
    // A 3D frame counts as shown only once the GPU has drawn it.
    if (pane.shm && pane.shm_seq > 0 && pane.shm_seq != pane.shm_ack &&
        (!has_3d || win.ops.wgpu3d_draw_gen(win.h) > gen0)) {
      // Each sequence number is acknowledged once, with shm_ack remembering the last. A 3D frame
      // that was not drawn this time stays unacknowledged and is tried again at the next paint.
      Mox_native_core::Shm_chan::ack_seq(*pane.shm, pane.shm_seq);
      pane.shm_ack = pane.shm_seq;
    }
    // A canvas takes the whole body, so no lines, caret or horizontal scrollbar are drawn over it.
    return;
  }
  auto [lo, hi] = KT::selection_range(pane.body);
  auto caret = KT::caret(pane.body);
  auto sweep = active_sweep_band(st, pal, pane.body);
  for (const auto& l : lines) draw_body_line(c, l, lo, hi, caret, sweep);
  if (region.max_scroll > 0 && region.w >= 48) {
    // The last row left its text clip in place; without this reset the thumb could be cut off at
    // the sides.
    win.ops.set_clip(win.h, region.x, region.y, region.w, region.h);
    draw_hscroll_thumb(win, pal, region, 6, 4, 20, 18, 3, focused);
  }
}

}  // namespace Session_render
