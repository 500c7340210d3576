// One desktop frame: top bar, the panels of the strip, launcher, dividers, drag preview, host
// tooltip and status bar, and the panel frame around every body.

#include "mox_session/session_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_session/session_commands.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_session/session_render_internal.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/layout_reducer.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Session_render {

namespace KT = mox_workspace::Kesti_text;
namespace Layout = mox_workspace::Layout;
using Session_theme::Token;
using FS = Mox_native::FontSlot;
using Session_state::Pane;
using Session_state::SessionState;

namespace {

// Shares the lifetime of the session's own fields: the records compare buffers by identity.
template <class T>
std::shared_ptr<T> alias(T& v) {
  // The empty owner makes this a non-owning pointer: it frees nothing and keeps nothing alive. It
  // is usable only while the field exists, so a region must not be read after its pane is erased.
  return std::shared_ptr<T>(std::shared_ptr<void>{}, &v);
}

struct Launch_button {
  std::string_view label, command;
  bool primary;
};
// Label and command are separate: the button labelled "+Inspect" runs "Inspect".
constexpr Launch_button launch_buttons[] = {
    {"Apps (Alt+A)", "Apps", true}, {"Dir .", "Dir .", false},        {"+Agent", "+Agent", false},
    {"+Settings", "+Settings", false}, {"+Inspect", "Inspect", false}, {"Keys (F1)", "Keys", false},
};

struct Chord_item {
  std::string_view key, label;
};
// The order must match the `lit` array in `draw_status_bar`, which is indexed in step with this
// one.
constexpr Chord_item chord_items[] = {{"B1", "Select"}, {"B2", "Exec"}, {"B3", "Plumb"}, {"1-2", "Cut"}, {"1-3", "Paste"}};

// The drawing context of one frame, built on the stack of `render_frame`. It holds references, so
// click actions, which run later, must capture the session itself and not this struct. `top_h` is
// filled in by `draw_top_bar`; strip height, camera, overview and focus are set after it and
// before the panels are drawn.
struct Frame {
  SessionState& st;
  Render_cache& cache;
  Mox_session::Win win;
  const Session_theme::FontScale& fs;
  const Session_theme::Palette& pal;
  int w = 0, h = 0;
  int top_h = 0, strip_h = 0;
  Layout::Camera cam;
  bool overview = false;
  std::optional<Session_state::Viewer_id> focused;

  void clip(int x, int y, int cw, int ch) const { win.ops.set_clip(win.h, x, y, cw, ch); }
  // Callers pass 0 for `f` to get an outline alone and leave `b` at 0 to get a fill alone.
  void fill(int x, int y, int fw, int fh, int r, Colour f, Colour b = 0) const {
    win.ops.fill_round_rect(win.h, x, y, fw, fh, r, f, b);
  }
  void line(int x0, int y0, int x1, int y1, Colour c) const { win.ops.draw_line(win.h, x0, y0, x1, y1, c); }
  // Callers use the returned value as the drawn width, to place what follows on the same line.
  int text(FS slot, int size, int x, int y, Colour c, std::string_view t, int tracking = 0) const {
    return win.ops.draw_text_styled(win.h, slot, size, x, y, tracking, c, t);
  }
  Colour operator[](Token t) const { return pal[t]; }
};

// A box of the last frame may outlive its panel (closed by an earlier event of the same pass).
void focus_body(SessionState& st, Session_state::Viewer_id v) {
  if (!st.panes.contains(v)) return;
  // Key focus is set after the viewer is focused, so it ends on the body whatever the first call
  // left there.
  Session_state::focus_viewer(st, v);
  st.key_focus = Session_state::BodyOf{v};
}

// `lines` is what the tag painter draws, `source` the layout's own rows, which go into the text
// region for hit tests. Both come from one computation, so a click matches what was drawn.
struct Tag_layout {
  int rows = 1;
  int max_hscroll = 0;
  std::vector<Body_line> lines;
  std::shared_ptr<const std::vector<Session_layout::VisualLine>> source;
};

// The text layout's tag lines, as the tag painter takes them.
Tag_layout compute_tag_layout(const Session_theme::FontScale& fs, Session_state::TextBuffer& buf, int x, int w,
                              int text_x, int y, int& hscroll, int max_rows) {
  auto tl = Session_layout::compute_tag_layout(fs, buf, x, w, text_x, y, hscroll, max_rows);
  Tag_layout out{tl.visible, tl.max_hscroll, {}, nullptr};
  // The texts are copied here because `tl.lines` is moved into `source` afterwards.
  for (const auto& v : tl.lines) {
    Body_line l;
    l.start = v.start;
    l.stop = v.stop;
    l.text = v.text;
    l.kind = Line_kind::MonoLine;
    l.y = v.y;
    l.x = v.x;
    l.text_y = v.text_y;
    l.height = v.height;
    out.lines.push_back(std::move(l));
  }
  out.source = std::make_shared<const std::vector<Session_layout::VisualLine>>(std::move(tl.lines));
  return out;
}

// Tabs are expanded only in the string that is drawn. The row keeps its original text, because
// selection and caret offsets count those bytes.
void draw_tag_line_tokens(const Frame& f, bool first_line, int x, int y, std::string_view text) {
  Session_layout::draw_tag_line_tokens(Session_layout::Measure{&f.win.ops, &f.win.h}, f.pal, f.fs, first_line, x, y,
                                       mox_workspace::expand_tabs_4(text));
}

// Fills the part of the byte range [lo, hi) that falls in one row. With a row of bytes 10 to 20, a
// range 5 to 13 and 8 px cells, plain ASCII text gives columns 0 to 3 and a 24 px bar.
void draw_vl_mono_span(const Frame& f, const Body_line& l, int64_t lo, int64_t hi, Colour c) {
  lo = std::max(lo, l.start);
  hi = std::min(hi, l.stop);
  // A row the range does not touch draws nothing; without this the 6 px minimum width would mark
  // it anyway.
  if (lo >= hi) return;
  int c0 = visual_col_of_line_slice(l.text, lo - l.start), c1 = visual_col_of_line_slice(l.text, hi - l.start);
  f.fill(l.x + c0 * f.fs.mono_cell_px, l.y - 1, std::max(6, (c1 - c0) * f.fs.mono_cell_px), f.fs.mono_line_px - 1,
         2, c);
}

// Paints back to front: background, selection, sweep band, text, caret, then the scroll controls.
// It leaves the clip narrowed to the region, so callers that draw on must set their own clip.
void draw_tag_region(const Frame& f, const TextRegion& r, const std::vector<Body_line>& lines, Colour fill,
                     bool focused) {
  f.clip(r.x, r.y, r.w, r.h);
  f.fill(r.x, r.y, r.w, r.h, 0, fill);
  auto [lo, hi] = KT::selection_range(*r.buffer);
  auto caret = KT::caret(*r.buffer);
  auto sweep = active_sweep_band(f.st, f.pal, *r.buffer);
  const int cw = f.fs.mono_cell_px, lh = f.fs.mono_line_px;
  for (const auto& l : lines) {
    if (lo < hi) draw_vl_mono_span(f, l, lo, hi, focused ? f[Token::sel_bg] : f[Token::sel_bg_dim]);
    if (sweep) draw_vl_mono_span(f, l, sweep->lo, sweep->hi, sweep->colour);
    // The first-word highlight goes to the row starting at byte 0 of the buffer, so a tag scrolled
    // down shows none.
    draw_tag_line_tokens(f, l.start == 0, l.x, l.text_y, l.text);
    // Both ends count, so a caret standing after the last character of a row is still drawn.
    if (focused && l.start <= caret && caret <= l.stop) {
      int col = visual_col_of_line_slice(l.text, caret - l.start);
      f.fill(l.x + col * cw, l.y, 2, std::max(14, lh - 3), 0, f[Token::accent]);
    }
  }
  int& scroll = *r.hscroll;
  // The layout has already clamped the scroll. Below 32 px there is no room for the horizontal
  // controls.
  if (r.max_scroll > 0 && r.w >= 32) {
    draw_hscroll_thumb(f.win, f.pal, r, 2, 2, 16, 14, 2, focused);
    // One click moves half the region's width, but at least six cells.
    int step = std::max(6 * cw, r.w / 2);
    int cy = r.y + std::max(1, (std::min(f.fs.tag_bar_px, r.h) - 16) / 2);
    auto owner = r.owner;
    int maxs = r.max_scroll;
    // Draws one arrow button and records its click box. The action copies the owner and the scroll
    // limit, since the region itself does not last until the click; the limit is the one of the
    // frame that was clicked.
    auto add_chevron = [&](int x, int dx, std::string_view label, int delta) {
      f.fill(x, cy, 14, 16, 2, f[Token::bg_panel], f[Token::rule_window]);
      f.text(FS::MONO, 11, x + dx, cy + 1, f[Token::accent], label);
      // Looked up when clicked: the panel may have closed since this frame.
      f.st.frame.click_boxes.push_back(ClickBox{x, cy, 15, 17, std::nullopt, [&st = f.st, owner, maxs, delta](int) {
                                                  // Starts at the root tag's scroll and switches to a
                                                  // panel's when the owner is a panel tag. The two
                                                  // callers pass no other owner.
                                                  int* hs = &st.root_tag_hscroll;
                                                  if (auto* t = std::get_if<Session_state::TagOf>(&owner)) {
                                                    auto it = st.panes.find(t->id);
                                                    if (it == st.panes.end()) return;
                                                    hs = &it->second.tag_hscroll;
                                                  }
                                                  *hs = std::clamp(*hs + delta, 0, maxs);
                                                }});
    };
    // The left arrow needs 52 px, so that it does not crowd the right one in a narrow tag.
    if (scroll > 0 && r.w >= 52) add_chevron(r.x + 1, 3, "<", -step);
    if (scroll < r.max_scroll) add_chevron(r.x + r.w - 15, 4, ">", step);
  }
  // Vertical position mark for tags with more lines than rows. With 10 lines, 5 shown and a height
  // of 104, the track is 100, the thumb 50, and a first line of 5 puts it 50 px down, at the end
  // of its travel.
  int64_t n = KT::line_count(*r.buffer), v = int64_t(lines.size());
  if (n > v && v > 0) {
    int64_t first = KT::scroll_line(*r.buffer);
    int64_t track = r.h - 4;
    int thumb = int(std::max<int64_t>(8, v * track / std::max<int64_t>(1, n)));
    int off = int(std::min<int64_t>(std::max(0, r.h - thumb - 4), first * track / std::max<int64_t>(1, n)));
    f.fill(r.x + r.w - 3, r.y + off + 2, 2, thumb, 1, f[Token::sbar_thumb]);
  }
}

// Hover colour wins over the remote and local colours. A remote host shows as two linked boxes
// with a green dot, a local one as a screen on a stand.
void draw_host_origin_icon(const Frame& f, int x, int y, bool remote, bool hover) {
  Colour c = hover ? f[Token::accent] : remote ? f[Token::cyan_chip_ink] : f[Token::ink_muted3];
  if (remote) {
    f.fill(x + 1, y + 4, 5, 5, 1, 0, c);
    f.line(x + 6, y + 6, x + 9, y + 6, c);
    f.fill(x + 9, y + 3, 5, 7, 1, 0, c);
    f.fill(x + 11, y + 5, 2, 2, 1, f[Token::folder_green], 0);
  } else {
    f.fill(x + 2, y + 2, 11, 8, 1, 0, c);
    f.line(x + 7, y + 10, x + 7, y + 12, c);
    f.line(x + 4, y + 12, x + 10, y + 12, c);
  }
}

// Decides the bar's height, which the rest of the frame is placed below, so it must run before the
// strip height is computed. One tag row gives `top_bar_h`; each further row, up to five in total,
// adds a line.
void draw_top_bar(Frame& f) {
  auto& st = f.st;
  const int lh = f.fs.mono_line_px;
  // The tag starts at x 58 and leaves 8 px on the right: a window of 1000 gives 934.
  int tag_w = std::max(120, f.w - 66);
  int pad = std::max(4, (Session_state::top_bar_h - lh) / 2);
  auto tl = compute_tag_layout(f.fs, st.root_tag, 58, tag_w, 64, pad, st.root_tag_hscroll, 5);
  f.top_h = Session_state::top_bar_h + (tl.rows - 1) * lh;
  f.clip(0, 0, f.w, f.top_h);
  f.fill(0, 0, f.w, f.top_h, 0, f[Token::bg_window]);
  f.text(FS::SERIF_BOLD, 17, 14, 7, f[Token::ink_primary], "mox");
  f.line(50, 9, 50, f.top_h - 9, f[Token::rule_hairline]);
  TextRegion r{Session_state::RootTag{}, alias(st.root_tag), alias(st.root_tag_hscroll), tl.max_hscroll, 58, 1, tag_w,
               f.top_h - 2, 64, tl.source};
  draw_tag_region(f, r, tl.lines, f[Token::bg_window], std::holds_alternative<Session_state::RootTag>(st.key_focus));
  st.frame.text_regions.push_back(std::move(r));
  // The tag painter narrowed the clip to its own region; without widening it the bottom hairline
  // would be cut off.
  f.clip(0, 0, f.w, f.top_h);
  f.line(0, f.top_h - 1, f.w, f.top_h - 1, f[Token::rule_hairline]);
}

// The card for an empty strip. `render_frame` calls it only with a width of at least 420 and a
// strip height of at least 190, so the 152 px card fits and is at least 380 wide.
void draw_launcher(Frame& f) {
  auto& st = f.st;
  f.clip(0, f.top_h, f.w, f.strip_h);
  int card_w = std::min(640, f.w - 40), card_x = (f.w - card_w) / 2, card_y = f.top_h + (f.strip_h - 152) / 2;
  f.fill(card_x, card_y, card_w, 152, 8, f[Token::bg_panel], f[Token::rule_window]);
  f.text(FS::SANS_BOLD, 14, card_x + 20, card_y + 16, f[Token::ink_primary],
         "MOX Workspace \xe2\x80\x94 Click a launcher below (or middle-click B2 commands in top bar)");
  f.text(FS::MONO, 11, card_x + 20, card_y + 40, f[Token::ink_muted1],
         "All shipped games, 3D monitors, tutorials & workspace programs live in +Apps (Alt+A).");
  int x = card_x + 20, y = card_y + 68;
  int cw = std::max(7, f.fs.mono_cell_px);
  for (const auto& b : launch_buttons) {
    int bw = int(b.label.size()) * cw + 20;
    // A button that does not fit is passed over instead of ending the row, so a shorter one after
    // it may still find room.
    if (x + bw > card_x + card_w - 16) continue;
    f.fill(x, y, bw, 30, 5, b.primary ? f[Token::cyan_chip_bg] : f[Token::bg_window],
           b.primary ? f[Token::accent] : f[Token::rule_window]);
    f.text(FS::MONO_BOLD, 12, x + 10, y + 7, b.primary ? f[Token::cyan_chip_ink] : f[Token::ink_primary], b.label);
    std::string cmd(b.command);
    st.frame.click_boxes.push_back(ClickBox{x, y, bw, 30, std::nullopt, [&st, cmd](int) {
                                              Session_commands::execute_cmd(st, std::nullopt, cmd, std::nullopt);
                                            }});
    x += bw + 8;
  }
  f.text(FS::MONO, 11, card_x + 20, card_y + 114, f[Token::ink_muted3],
         "Remote tip: connect a host in +Settings, then run  Run @host  in any panel tag bar.");
}

// Returns the chip's width with 5 px of padding on each side; callers place the next item by it.
// Measuring and drawing must use the same font, size and tracking, or the text would not fit its
// box.
int draw_badge_chip(const Frame& f, const Pane& p, int x, int y) {
  // The accent is converted by number, so the two enums must keep matching values.
  auto [fill, border, ink] = Session_theme::accent_colors(f.pal, Session_theme::PanelAccent(int(p.accent)));
  int tw = f.win.ops.measure_text(&f.win.h, FS::SANS_BOLD, 10, 1, std::nullopt, p.badge);
  int cw = tw + 10;
  f.fill(x, y, cw, 16, 2, fill, border);
  f.text(FS::SANS_BOLD, 10, x + 5, y + 2, ink, p.badge, 1);
  return cw;
}

// Without a newline `find` gives npos, and the whole string is returned.
std::string_view first_line_of(std::string_view s) { return s.substr(0, s.find('\n')); }

// Identifies one computed body layout by text revision, geometry, fonts, mode, scroll and diagram
// views. Any new input of the body layout must be added here, or `draw_viewer` would go on drawing
// stale rows.
Body_layout_key layout_key(const SessionState& st, const Render_cache& cache, Session_state::Viewer_id id,
                           const Pane& p, int x, int y, int w, int h) {
  (void)cache;
  // A sum of mixed per-view values, so the table's iteration order does not matter.
  uint64_t d2 = 0;
  for (const auto& [key, v] : st.d2_views) {
    if (key.first != int(id)) continue;
    // The height is shifted up one bit to make room for `show_source`: a height of 100 gives 200,
    // or 201 when the source is shown. This `x` hides the parameter of the same name inside the
    // loop.
    uint64_t x = uint64_t(uint32_t(key.second)) * 0x9e3779b97f4a7c15ull ^
                 (uint64_t(uint32_t(v.view_height)) << 1 | (v.show_source ? 1u : 0u));
    // Scrambling each value before adding keeps opposite changes in two views, such as one growing
    // by what the other shrinks, from simply cancelling in the sum.
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ull;
    d2 += x ^ (x >> 27);
  }
  return {p.seq,  KT::rev(p.body), p.outputs_rev,           x,         y, w, h, st.font_delta, st.font_generation, p.wrap,
          p.mode, p.kind.kind,     KT::scroll_line(p.body), p.hscroll, int64_t(d2)};
}

// Button 1 only focuses. Button 2 also cycles the column width. Button 3 works down a list: move
// the panel out to the right, else join the column on the left, else stack it there; a step is
// tried only when the one before it reports failure.
void handle_header_click(SessionState& st, Session_state::Viewer_id id, int button) {
  focus_body(st, id);
  if (button == 2) Session_state::step_ws(st, Layout::Action::Cycle_width{id});
  if (button == 3 && !Session_state::step_ws_ok(st, Layout::Action::Expel_right{id}) &&
      !Session_state::step_ws_ok(st, Layout::Action::Consume_left{id}))
    (void)Session_commands::stack_onto_left_column(st, id);
}

// Places one panel, records it, then draws its frame, header, tag, scrollbar, body and busy strip.
// In the overview it draws a miniature and stops early. The regions and boxes recorded along the
// way use the same coordinates as the drawing, so a change to one must be made to the other.
void draw_viewer(Frame& f, const Layout::PlacedViewer& v) {
  auto& st = f.st;
  const int lh = std::max(1, f.fs.mono_line_px);
  int x, y, pw, ph;
  if (f.overview) {
    // The overview scales strip coordinates by the zoom and insets them by 6% of the width and 18%
    // of the height. Taking 6 and 4 px off the sizes leaves gaps between miniatures.
    x = int((v.x - f.cam.x) * f.cam.zoom + f.w * 0.06);
    y = f.top_h + int(v.y * f.cam.zoom + f.strip_h * 0.18);
    pw = std::max(80, int(v.width * f.cam.zoom) - 6);
    ph = std::max(60, int(v.height * f.cam.zoom) - 4);
  } else {
    x = int(v.x - f.cam.x);
    // The width is the difference of two truncated edges, so neighbours meet exactly. With the
    // camera at 0, a panel at 100.6 that is 200.6 wide spans 100 to 301; truncating the width
    // alone would end it at 300 and leave a one-pixel gap.
    pw = std::max(80, int(v.x + v.width - f.cam.x) - x);
    y = f.top_h + int(v.y);
    ph = std::max(60, f.top_h + int(v.y + v.height) - y);
  }
  auto it = st.panes.find(v.id);
  Pane* pane = it == st.panes.end() ? nullptr : &it->second;
  int64_t tag_lines = pane && !f.overview ? KT::line_count(pane->tag) : 1;
  int rows = int(std::max<int64_t>(1, std::min<int64_t>(std::max(1, std::min(6, (ph - 56) / lh)), tag_lines)));
  int tag_h = f.fs.tag_bar_px + (rows - 1) * lh;
  // The body's width stops short of the right hairline. The minimum sizes keep the layout from
  // seeing zero or negative room.
  int bx = x + 8, by = y + tag_h, bw = std::max(20, pw - 9), bh = std::max(16, ph - tag_h - 2);
  // Panels wholly outside the window leave no records, so `visible_panels` holds just those that
  // reach into it.
  if (x + pw <= 0 || x >= f.w) return;
  // Recorded before the pane check, so a placed viewer without a pane still gets dividers and can
  // be a drop target.
  st.frame.visible_panels.push_back(VisiblePanel{v.id, x, y, pw, ph, v.x, v.width, v.height});
  if (!pane) return;
  Pane& p = *pane;
  // The last size sent is remembered, so the program is told only when the body's size changes and
  // not on each frame.
  if (p.shm && p.shm_size != std::pair{bw, bh}) {
    p.shm_size = {bw, bh};
    Mox_native_core::Shm_chan::push_input(*p.shm, {6, 0, bw - 8, bh - 8, 0, 0, 0, 0});
  }
  bool focused = f.focused == v.id;
  // Keeps a tall panel from painting over the top bar or the status bar.
  f.clip(0, f.top_h, f.w, f.strip_h);
  f.fill(x, y, pw, ph, 0, f[Token::bg_panel]);
  f.line(x + pw - 1, y, x + pw - 1, y + ph, f[Token::rule_hairline]);
  f.line(x, y + ph - 1, x + pw, y + ph - 1, f[Token::rule_hairline]);
  Viewer_ref ref{v.id, v.title};
  auto id = v.id;
  // A miniature shows the first line of the tag and of the body. It records no text regions or
  // scrollbars, so its single click box covers the whole panel.
  if (f.overview) {
    int hw = std::max(4, pw - 1);
    f.clip(x, y, hw, std::max(4, ph - 1));
    f.fill(x, y, hw, tag_h, 0, f[Token::bg_window]);
    int cw = draw_badge_chip(f, p, x + 8, y + 7);
    draw_mono_str(f.win, f.fs, x + cw + 14, y + 8, f[Token::ink_primary],
                  mono_prefix_within(first_line_of(KT::to_string(p.tag)), hw, f.fs.mono_cell_px));
    draw_mono_str(f.win, f.fs, x + 10, y + tag_h + 10, f[Token::ink_muted3],
                  mono_prefix_within(first_line_of(KT::to_string(p.body)), hw, f.fs.mono_cell_px));
    // Any button focuses the panel and leaves the overview; the focus is set first, while the
    // overview is still on.
    st.frame.click_boxes.push_back(ClickBox{x, y, pw, ph, ref, [&st, id](int) {
                                              focus_body(st, id);
                                              Session_state::step_ws(st, Layout::Action::Toggle_overview{});
                                            }});
    return;
  }
  int hw = std::max(8, pw - 1);
  f.clip(x, y, hw, tag_h);
  f.fill(x, y, hw, tag_h, 0, f[Token::bg_window]);
  if (focused) f.fill(x, y, hw, 2, 0, f[Token::accent]);
  double now = Session_state::now_s();
  // While busy the colour flips eight times a second: at 1.0 s the count is 8 and the accent
  // shows, at 1.125 s it is 9 and green shows. When idle, the accent marks a body with unsaved
  // changes.
  Colour inner = p.busy ? ((int64_t(now * 8) % 4) % 2 == 0 ? f[Token::accent] : f[Token::folder_green])
                 : KT::dirty(p.body) ? f[Token::accent]
                                     : f[Token::bg_panel];
  Colour frame_c = focused ? f[Token::accent] : f[Token::ink_muted5];
  int dx = x + 8, dy = y + (f.fs.tag_bar_px - 12) / 2;
  f.fill(dx, dy, 12, 12, 0, frame_c, frame_c);
  f.fill(dx + 2, dy + 2, 8, 8, 0, inner);
  auto host = resolve_panel_host_info(st, p, v.title);
  int ix = dx + 17, iy = y + (f.fs.tag_bar_px - 14) / 2;
  bool hovered = inside(st.mouse_x, st.mouse_y, ix - 2, iy - 2, 18, 18);
  bool pinned = f.cache.pinned_host_panel == v.id;
  draw_host_origin_icon(f, ix, iy, host.remote, hovered || pinned);
  // Only stored here. `render_frame` draws it after all panels, so a neighbour drawn later cannot
  // cover it. If several panels ask for a tooltip, the last one drawn wins.
  if (hovered || pinned) f.cache.tooltip = Tooltip{ix, y + tag_h + 4, host.label, host.tooltip, host.remote};
  auto* cache = &f.cache;
  st.frame.click_boxes.push_back(
      ClickBox{ix - 2, y + 2, 18, std::max(14, f.fs.tag_bar_px - 4), std::nullopt, [&st, cache, id, host](int b) {
                 focus_body(st, id);
                 st.status = host.label + " (" + host.tooltip + ")";
                 if (b == 1) {
                   auto me = id;
                   // A second click on the pinned icon unpins it; pinning another panel moves the
                   // pin, since there is one for the whole session.
                   cache->pinned_host_panel = cache->pinned_host_panel == me ? std::nullopt : std::optional{me};
                 } else {
                   cache->pinned_host_panel.reset();
                   Session_commands::execute_cmd(st, id, "Inspect", std::nullopt);
                 }
               }});
  int cw = draw_badge_chip(f, p, ix + 20, y + (f.fs.tag_bar_px - 16) / 2);
  auto header = [&st, id](int b) { handle_header_click(st, id, b); };
  // The chip and the square at the left share one handler and carry `ref`, so a drag can start
  // from either. The host icon between them has no `ref` and only takes clicks.
  st.frame.click_boxes.push_back(ClickBox{ix + 20, y + 2, cw + 4, std::max(14, tag_h - 3), ref, header});
  st.frame.click_boxes.push_back(ClickBox{x + 4, y + 2, 20, std::max(14, tag_h - 3), ref, header});
  // The tag starts after the chip, whose width depends on the badge text, so it must be drawn
  // first.
  int tx = ix + 20 + cw + 6, tw = std::max(20, x + pw - tx - 5);
  int ty = y + std::max(3, (f.fs.tag_bar_px - lh) / 2);
  auto tl = compute_tag_layout(f.fs, p.tag, tx, tw, tx + 4, ty, p.tag_hscroll, rows);
  TextRegion tr{Session_state::TagOf{id}, alias(p.tag), alias(p.tag_hscroll), tl.max_hscroll, tx, y, tw, tag_h, tx + 4,
                tl.source};
  draw_tag_region(f, tr, tl.lines, f[Token::bg_window], st.key_focus == Session_state::KeyFocus{Session_state::TagOf{id}});
  st.frame.text_regions.push_back(std::move(tr));
  f.clip(x, y, pw, ph);
  f.line(x, y + tag_h, x + hw, y + tag_h, f[Token::rule_hairline]);

  // Scrollbar at the body's left edge.
  {
    int vis = std::max(1, bh / std::max(1, f.fs.prose_line_px));
    int64_t total = std::max<int64_t>(1, KT::line_count(p.body));
    int64_t top = KT::scroll_line(p.body);
    int th = int(std::max<int64_t>(22, std::min<int64_t>(bh, int64_t(vis) * bh / total)));
    // At least 1, because it divides below and would be 0 when the whole text fits.
    int64_t maxtop = std::max<int64_t>(1, total - vis);
    // Taken from the real thumb height, which may have been raised to 22, so the last position
    // still ends at the bottom of the track.
    int travel = std::max(0, bh - th);
    int off = int(std::min<int64_t>(travel, std::min(top, maxtop) * travel / maxtop));
    int thumb_y = by + off;
    bool sb_hover = inside(st.mouse_x, st.mouse_y, x, by, 12, bh);
    bool dragging = false;
    if (st.panel_drag)
      if (auto* d = std::get_if<Session_state::drag::Scroll_thumb>(&*st.panel_drag)) dragging = d->panel == id;
    // Called on each frame even when the bar stays hidden, so a fade can finish. The prefix keeps
    // these values apart from the "dc:" and "dr:" ones of the dividers in the same table.
    double t = step_hover_anim(st.frame.hover_anims, st.frame_dt, "sb:" + std::to_string(id), sb_hover || dragging);
    // A body that fits shows no thumb until the pointer is over the bar.
    if (total > vis || sb_hover || dragging) {
      Colour c = dragging ? f[Token::accent]
                          : Session_theme::lerp_rgba(Session_theme::scale_alpha_rgba(f[Token::sbar_thumb], 0.45),
                                                     f[Token::accent], t);
      f.fill(x + 2, thumb_y, t > 0.35 ? 5 : 3, th, 2, c);
    }
    // Recorded whether or not the thumb was drawn, so the edge always answers the pointer.
    st.frame.scrollbars.push_back(ScrollbarRec{id, alias(p.body), x, by, 12, bh, thumb_y, th, vis});
  }
  Session_state::sync_d2_popout(st, p);

  const bool canvas_only = p.shm_frame.has_value();
  // A busy panel gives up 28 px at the bottom, but only when the body is higher than 64 and is
  // laid out as text. What follows must use `bh2`, or text would run under the strip.
  int strip = p.busy && !canvas_only && bh > 64 ? 28 : 0;
  int bh2 = bh - strip;
  // Starts as an empty list instead of null, since the body painter is handed `*layout.lines` even
  // when no layout is made.
  Body_layout layout{0, std::make_shared<std::vector<Body_line>>()};
  if (!canvas_only) {
    auto key = layout_key(st, f.cache, id, p, bx, by, bw, bh2);
    // Creates an empty slot for a panel seen for the first time, which is why the test below also
    // asks for its lines.
    auto& slot = f.cache.body_layouts[id];
    if (slot.layout.lines && slot.key == key) {
      layout = slot.layout;
    } else {
      ++f.cache.layout_computations;
      auto bl = Session_layout::compute_body_layout(Session_layout::Measure{&f.win.ops, &f.win.h}, f.fs, st.d2_views,
                                                    id, p, bx, by, bw, bh2);
      // Members in braces are evaluated left to right, so the lines are adapted before they are
      // moved into the shared list. Swapping the two would adapt an emptied vector.
      layout = Body_layout{bl.max_hscroll, adapt_layout_lines(bl.lines, st.d2_views, id, p),
                           std::make_shared<const std::vector<Session_layout::VisualLine>>(std::move(bl.lines))};
      // The layout clamps the scroll and creates diagram views, so the key is taken after it.
      slot = Cached_layout{layout_key(st, f.cache, id, p, bx, by, bw, bh2), layout};
    }
  }
  TextRegion br{Session_state::BodyOf{id}, alias(p.body), alias(p.hscroll), layout.max_scroll, bx, by, bw, bh2, bx + 12,
                layout.source};
  // A sweep in this body follows the lines as they are drawn now; after an edge autoscroll or a wheel
  // step it is carried to the text now under the pointer.
  if (st.sweep_region && st.sweep_region->owner == RegionOwner{Session_state::BodyOf{id}} && (st.body_button_down & 1)) {
    st.sweep_region = br;
    if (st.autoscrolled) {
      // Cleared at once, so each scroll step carries the sweep a single time.
      st.autoscrolled = false;
      int pos = Session_layout::pixel_to_byte_pos(Session_layout::Measure{&f.win.ops, &f.win.h}, f.fs, br,
                                                  st.mouse_x, st.mouse_y);
      st.sweep.on_mouse_move(p.body, pos, unsigned(st.body_button_down));
    }
  }
  draw_pane_body(st, f.win, f.pal, f.fs, id, p, br, *layout.lines,
                 st.key_focus == Session_state::KeyFocus{Session_state::BodyOf{id}});
  st.frame.text_regions.push_back(std::move(br));

  if (strip > 0) {
    int sy = by + bh2;
    f.clip(bx, sy, bw, 28);
    f.fill(bx, sy, bw, 28, 0, f[Token::cyan_chip_bg]);
    f.line(bx, sy, bx + bw, sy, f[Token::cyan_chip_border]);
    // One dot at a time is lit, moving seven steps a second. At phase 0 the first dot is large and
    // green, the third, which was lit just before, has the accent, and the second stays dim.
    int phase = int(int64_t(now * 7) % 3);
    for (int i = 0; i < 3; ++i) {
      int size = i == phase ? 6 : 5;
      Colour c = i == phase ? f[Token::folder_green] : (i + 1) % 3 == phase ? f[Token::accent] : f[Token::cyan_chip_border];
      f.fill(bx + 10 + 10 * i, sy + (28 - size) / 2, size, size, 2, c);
    }
    // A start time of 0 means none was noted and shows 0.0s.
    double elapsed = p.busy_since > 0.0 ? std::max(0.0, now - p.busy_since) : 0.0;
    char label[48];
    std::snprintf(label, sizeof label, "WORKING %.1fs", elapsed);
    int ly = sy + (28 - 14) / 2;
    int w1 = f.text(FS::SANS_BOLD, 11, bx + 44, ly + 1, f[Token::cyan_chip_ink], label);
    int right = bx + bw - 58;
    std::string detail(mox_workspace::trim(p.busy_note));
    if (detail.empty())
      detail = p.kind.kind == Mox_node_srv::Badge_kind::Ai_agent ? "waiting for agent response..."
                                                               : "running in background...";
    int dtx = bx + 44 + w1 + 10, avail = std::max(0, right - dtx - 10);
    if (avail > 40) {
      // At least 6, so that `maxc - 3` cannot wrap below zero. With 100 px and 8 px cells the
      // limit is 12: nine bytes of text and three dots.
      size_t maxc = size_t(std::max(6, avail / std::max(6, f.fs.mono_cell_px)));
      std::string t = "\xc2\xb7 " + (detail.size() <= maxc ? detail : detail.substr(0, maxc - 3) + "...");
      f.text(FS::MONO, 12, dtx, ly, f[Token::ink_primary], t);
    }
    // The button is left out when it would run into the label.
    if (right > bx + 44 + w1 + 8) {
      f.fill(right, sy + 4, 50, 20, 3, f[Token::orange_chip_bg], f[Token::orange_chip_border]);
      f.text(FS::SANS_BOLD, 11, right + 12, sy + 7, f[Token::orange_chip_ink], "Stop");
      st.frame.click_boxes.push_back(ClickBox{right, sy + 4, 50, 20, std::nullopt, [&st, id](int) {
                                                Session_commands::execute_cmd(st, id, "Stop", std::nullopt);
                                              }});
    }
  }
}

// Hover of one divider: the narrow zone lights it and refreshes its stickiness, the wide zone keeps it
// lit while sticky; a drag of it keeps it lit at full strength.
struct Divider_hover {
  // `hovered` decides whether the divider lights up, `sticky` whether its hit band is wide. A drag
  // sets the first but not the second.
  bool hovered = false, sticky = false;
};
Divider_hover divider_hover(SessionState& st, const Divider_id& id, bool edge, bool wide, bool dragging, double now) {
  // The wide zone can only prolong a hover that began in the narrow one. Each frame spent there
  // renews the time, so it does not run out under a resting pointer. There is one record for the
  // whole frame, so entering another divider's narrow zone takes it over.
  if (edge || (wide && is_sticky_id(st.frame, id, now))) st.frame.sticky_hover = Sticky_hover{id, now};
  // Asked again after the renewal, so entering the narrow zone widens the band in the same frame.
  bool sticky = is_sticky_id(st.frame, id, now);
  return {dragging || edge || sticky, sticky};
}

// Which way a divider runs: a column divider is a vertical line, a row divider a horizontal one.
enum class Divider_axis { Vertical, Horizontal };

// The hit band of a divider across its line: narrow, or wide while the divider is sticky.
struct Divider_band {
  int pos, size;
};

// Hover, highlight and hit band of one divider: the line at `at` across the axis, spanning
// [lo, lo + len) along it.
Divider_band hover_divider(Frame& f, Divider_axis axis, const Divider_id& id, const std::string& anim_key, int at,
                           int lo, int len, bool dragging, double now) {
  auto& st = f.st;
  const bool vertical = axis == Divider_axis::Vertical;
  // Swapping the coordinates here lets one set of tests serve both directions.
  const int across = vertical ? st.mouse_x : st.mouse_y, along = vertical ? st.mouse_y : st.mouse_x;
  const bool inside = along >= lo && along < lo + len;
  // Narrow is 11 px, from 5 before the line to 5 after it; wide is 17 px, 8 to each side. The
  // bands returned at the end must stay equal to these, or a press would miss a divider that is
  // lit.
  const bool edge = inside && across >= at - 5 && across < at + 6;
  const bool wide = inside && across >= at - 8 && across < at + 9;
  const auto hv = divider_hover(st, id, edge, wide, dragging, now);
  const double t = step_hover_anim(st.frame.hover_anims, st.frame_dt, anim_key, hv.hovered);
  if (t > 0.01) {
    const Colour c = Session_theme::scale_alpha_rgba(f[Token::accent], dragging ? 1.0 : 0.85 * t);
    if (vertical) {
      f.fill(at - 1, lo, 2, len, 0, c);
      // A thicker 32 px piece at the middle serves as a grip.
      f.fill(at - 1, lo + len / 2 - 16, 3, 32, 1, c);
    } else {
      f.fill(lo, at - 1, len, 2, 0, c);
      f.fill(lo + len / 2 - 16, at - 1, 32, 3, 1, c);
    }
  }
  return hv.sticky ? Divider_band{at - 8, 17} : Divider_band{at - 5, 11};
}

void draw_dividers(Frame& f) {
  auto& st = f.st;
  // The loops append to `dividers` only, so this reference and the `below` pointer stay valid.
  const auto& vis = st.frame.visible_panels;
  const double now = Session_state::now_s();
  const auto* drag = st.panel_drag ? &*st.panel_drag : nullptr;
  for (const auto& r : vis) {
    const int right = r.x + r.w - 1;
    auto* cd = drag ? std::get_if<Session_state::drag::Column_width>(drag) : nullptr;
    const auto col = hover_divider(f, Divider_axis::Vertical, Column_divider_id{r.id}, "dc:" + std::to_string(r.id),
                                   right, r.y, r.h, cd && cd->column == r.id, now);
    st.frame.dividers.push_back(Column_divider{r.id, col.pos, r.y, col.size, r.h, r.strip_w});
    const VisiblePanel* below = nullptr;
    // Finds the panel under this one: the same strip x to within 1, and a top edge close to this
    // bottom edge. For a panel at y 40 that is 300 high, tops from 338 to 346 count, which allows
    // for rounding and a small gap.
    for (const auto& c : vis)
      if (std::abs(c.strip_x - r.strip_x) < 1.0 && r.y + r.h - 2 <= c.y && c.y <= r.y + r.h + 6 && c.id != r.id) {
        below = &c;
        break;
      }
    if (!below) continue;
    const int bottom = r.y + r.h - 1;
    auto* rd = drag ? std::get_if<Session_state::drag::Row_split>(drag) : nullptr;
    const auto row = hover_divider(f, Divider_axis::Horizontal, Row_divider_id{r.id}, "dr:" + std::to_string(r.id),
                                   bottom, r.x, r.w, rd && rd->upper == r.id, now);
    // Besides the pixel handle this stores heights in the viewer's own units: the upper panel's
    // and the sum of both.
    st.frame.dividers.push_back(Row_divider{r.id, below->id, r.x, row.pos, r.w, row.size, r.height, r.height + below->height});
  }
}

// Where a dragged panel would land, and a label that follows the pointer.
void draw_drag_preview(Frame& f) {
  auto& st = f.st;
  auto* d = st.panel_drag ? std::get_if<Session_state::drag::Box_drag>(&*st.panel_drag) : nullptr;
  // A press that has not moved yet shows nothing, so a plain click on a header does not flash a
  // preview.
  if (!d || !d->moved) return;
  f.clip(0, f.top_h, f.w, f.strip_h);
  std::string label = "Drag to column edge or panel half";
  if (auto p = compute_drop_preview(st.frame.visible_panels, d->panel, d->cur_x, d->cur_y)) {
    f.fill(p->x, p->y, p->w, p->h, 4, f[Token::sel_bg], f[Token::accent]);
    label = p->label;
  }
  std::string text = d->label + " \xe2\x86\x92 " + label;
  int box_w = f.win.measure(FS::SANS_BOLD, 12, text) + 20;
  // The left limit is applied last, so in a window too narrow for the label its start stays
  // visible.
  int bx = std::max(8, std::min(d->cur_x + 12, f.w - box_w - 8));
  int by = std::max(f.top_h + 6, std::min(d->cur_y - 12, f.top_h + f.strip_h - 30));
  f.fill(bx, by, box_w, 24, 3, f[Token::drag_label_bg], f[Token::accent]);
  f.text(FS::SANS_BOLD, 12, bx + 10, by + 5, f[Token::ink_bright], text);
}

// Collects live dropdowns only; `panel` ends as that of the last one drawn, which is the topmost.
struct Dropdown_result {
  std::vector<OverlayBox> boxes;
  std::optional<Viewer_id> panel;
};

// Draws one menu, unfolding or folding according to its fade. `e` is read for the whole drawing,
// while `cell`, the entry in the table, receives only the focus bar's state. A menu that is not
// alive is still painted but takes no clicks and is not reported as open.
void draw_dropdown(Frame& f, const OverlayEntry& e, OverlayEntry& cell, bool alive, Dropdown_result& out) {
  auto& st = f.st;
  const int bottom = f.top_h + f.strip_h;
  const auto& fx = e.group.opening;
  const auto& pl = e.placement;
  int ax = pl.ox + int(fx.x * pl.sx + 0.5), ay = pl.oy + int(fx.y * pl.sy + 0.5);
  int aw = std::max(48, int(fx.w * pl.sx + 0.5)), ah = std::max(20, int(fx.h * pl.sy + 0.5));
  int ty = pl.oy + int(fx.aux * pl.sy + 0.5);
  // Opens upward only if the menu would pass the bottom and fits above. With a bottom of 700, a
  // menu at 600 that is 150 high and `ty` at 570, 750 is past 694 and 418 clears the top, so it
  // goes to y 419. Otherwise it is pushed back into the strip.
  bool open_up = ay + ah > bottom - 6 && ty - ah - 2 >= f.top_h + 4;
  int menu_x = std::max(4, std::min(ax, std::max(4, f.w - aw - 4)));
  int menu_y = open_up ? ty - ah - 1 : std::max(f.top_h + 2, std::min(ay, std::max(f.top_h + 4, bottom - ah - 4)));
  // How far the menu was moved from its own place; the contents are shifted by the same amount.
  int dx = menu_x - ax, dy = menu_y - ay;
  double te = Session_theme::hollin_ease(e.t);
  // The visible height grows with the fade while the edge nearest the trigger stays put. A menu of
  // 150 at half way shows 75 px, and when opening upward it starts 75 px lower than its final top.
  // The contents slide the last 6 px into place.
  int hh = std::max(2, int(ah * te + 0.5));
  int slide = int((1 - te) * (open_up ? 6.0 : -6.0) + 0.5);
  int y0 = open_up ? menu_y + ah - hh : menu_y;
  int clip_top = std::max(f.top_h, y0), clip_bottom = std::min(bottom, y0 + hh);
  if (clip_bottom > clip_top) {
    f.clip(0, f.top_h, f.w, f.strip_h);
    // Shadows go down before the clip shrinks to the menu, as they reach beyond its edges.
    f.fill(menu_x - 3, y0 + 4, aw + 6, hh + 4, 0, Session_theme::scale_alpha_rgba(Colour(0x00000020), te));
    f.fill(menu_x - 1, y0 + 2, aw + 2, hh + 2, 0, Session_theme::scale_alpha_rgba(Colour(0x00000038), te));
    f.fill(menu_x, y0 + 1, aw, hh + 1, 0, Session_theme::scale_alpha_rgba(Colour(0x00000052), te));
    f.clip(menu_x, clip_top, aw, clip_bottom - clip_top);
    f.fill(menu_x, y0, aw, hh, 0, Session_theme::scale_alpha_rgba(fx.bg, te));
    std::optional<std::pair<int, int>> hovered;
    Session_canvas::UiEnv env{e.panel, 0, st.frame_dt, st.frame_no, st.mouse_x, st.mouse_y,
                              (st.body_button_down & 1) != 0, {}, true, te,
                              [&hovered](int y, int h) { hovered = std::pair{y, h}; }, &st.frame.widget_anims};
    auto panel = Session_state::Viewer_id(e.panel);
    // Left empty for a fading menu, so it records no click boxes.
    Session_canvas::Hit_cb hit;
    if (alive)
      hit = [&st, panel, slide](int x, int y, int w, int h, mox_workspace::HitboxKind kind, const std::string& payload) {
        if (payload == "@ui:dd-close") return;
        // The contents are drawn with the slide added. Taking it off again puts the box where the
        // item comes to rest, so the target does not move during the animation.
        st.frame.overlay_click_boxes.push_back(ClickBox{x, y - slide, w, h, std::nullopt,
                                                        [&st, panel, kind, payload](int b) {
          if (b < 1 || b > 3) return;
          Session_state::trigger_widget_click_pulse(st, panel, st.mouse_x, st.mouse_y);
          focus_body(st, panel);
          if (kind == mox_workspace::HitboxKind::Exec && (b == 1 || b == 2))
            Session_commands::execute_cmd(st, panel, payload, std::nullopt, Panel_ipc::WordOrigin::Program);
          else if (kind == mox_workspace::HitboxKind::Plumb && (b == 1 || b == 3)) {
            // Looked up when clicked, not when drawn; a pane closed in between gives a null body.
            auto it = st.panes.find(panel);
            Session_commands::dispatch_plumb(st, panel, it == st.panes.end() ? nullptr : &it->second.body, payload);
          }
        }});
      };
    Session_canvas::Mapping m{pl.ox + dx, pl.oy + dy + slide, pl.sx, pl.sy};
    Session_canvas::Hit_clip hc{menu_x, menu_x + aw, std::max(f.top_h, menu_y - 8), std::min(bottom, menu_y + ah + 7)};
    Session_canvas::render_canvas_ops(hit, &env, f.win, m, hc, te, std::span<const mox_workspace::CanvasPrim>(e.group.prims));
    if (hovered) {
      double target = hovered->first;
      // The bar jumps to the first hovered row and then glides. The exponential makes the pace
      // independent of the frame rate: a 16 ms frame covers about 36% of the remaining distance.
      if (cell.focus_set)
        cell.focus_y += (target - cell.focus_y) * (1 - std::exp(-28 * st.frame_dt));
      else {
        cell.focus_y = target;
        cell.focus_set = true;
      }
      f.fill(menu_x, int(cell.focus_y + 0.5), 3, hovered->second, 0, Session_theme::scale_alpha_rgba(fx.focus, te));
    } else {
      // Forgetting the position makes the next hover start at its own row instead of gliding in
      // from an old one.
      cell.focus_set = false;
    }
    f.clip(0, f.top_h, f.w, f.strip_h);
    // The outline comes after the contents, or they would paint over it.
    f.fill(menu_x, y0, aw, hh, 0, 0, Session_theme::scale_alpha_rgba(f[Token::rule_notebook], te));
  }
  if (alive) {
    // Reports the full resting rectangle, even while the menu is still unfolding.
    out.boxes.push_back({menu_x, menu_y, aw, ah});
    out.panel = e.panel;
  }
}

// Runs after the panels, because an overlay is alive only if it was registered under the current
// frame number. The first pass ages the entries and drops finished ones; the second draws by key,
// once the table no longer shrinks.
Dropdown_result age_and_draw_dropdowns(Frame& f) {
  auto& st = f.st;
  auto& table = st.frame.overlays;
  std::vector<std::pair<bool, Overlay_key>> order;
  for (auto it = table.begin(); it != table.end();) {
    auto& e = it->second;
    // A closed panel's menu goes at once, without a fade.
    bool gone = !st.panes.contains(Session_state::Viewer_id(e.panel));
    bool alive = e.seen == st.frame_no;
    if (!gone) {
      // Fades in over 135 ms and out over 90 ms: a 13.5 ms frame adds a tenth on the way in.
      e.t = Session_canvas::step_linear(e.t, alive ? 1.0 : 0.0, alive ? st.frame_dt / 0.135 : st.frame_dt / 0.09);
      gone = !alive && e.t <= 0.01;
    }
    if (gone) {
      it = table.erase(it);
      continue;
    }
    order.emplace_back(alive, it->first);
    ++it;
  }
  // Live overlays last, so they are drawn on top.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return !a.first && b.first; });
  Dropdown_result out;
  for (const auto& [alive, key] : order) {
    auto& cell = table.at(key);
    OverlayEntry snapshot = cell;
    draw_dropdown(f, snapshot, cell, alive, out);
  }
  return out;
}

void draw_tooltip(Frame& f, const Tooltip& t) {
  f.clip(0, 0, f.w, f.h);
  int t1 = f.win.measure(FS::SANS_BOLD, 12, t.title), t2 = f.win.measure(FS::MONO, 11, t.detail);
  // Wide enough for the longer of the two lines plus padding, and then kept inside the window and
  // above the status bar.
  int tw = std::max(140, std::max(t1, t2) + 24);
  int tx = std::max(6, std::min(t.x, f.w - tw - 6));
  int ty = std::max(f.top_h + 2, std::min(t.y, f.h - Session_state::status_bar_h - 48));
  f.fill(tx - 1, ty + 2, tw + 2, 44, 0, Colour(0x00000044));
  f.fill(tx, ty, tw, 44, 0, f[Token::bg_cell_hdr], f[Token::rule_notebook]);
  f.fill(tx, ty, 3, 44, 0, t.remote ? f[Token::cyan_chip_ink] : f[Token::accent]);
  f.text(FS::SANS_BOLD, 12, tx + 10, ty + 6, f[Token::ink_bright], t.title);
  f.text(FS::MONO, 11, tx + 10, ty + 24, f[Token::ink_muted1], t.detail);
}

// Draws three things from left to right: a small map of the strip, the status text, and the mouse
// chord hints. The map and its click boxes share one scale, so a click focuses the panel whose
// mark it hits.
void draw_status_bar(Frame& f, const std::vector<Layout::PlacedViewer>& viewers) {
  auto& st = f.st;
  const int sbh = Session_state::status_bar_h;
  int sy = f.h - sbh;
  f.clip(0, sy, f.w, sbh);
  f.fill(0, sy, f.w, sbh, 0, f[Token::bg_window]);
  f.line(0, sy, f.w, sy, f[Token::rule_hairline]);
  f.text(FS::SANS_BOLD, 10, 12, sy + 10, f[Token::ink_muted5], "STRIP", 1);
  int my = sy + (sbh - 18) / 2;
  f.fill(56, my, 180, 18, 2, f[Token::bg_panel], f[Token::rule_hairline]);
  f.clip(57, my + 1, 178, 16);
  double right = 0.0;
  for (const auto& v : viewers) right = std::max(right, v.x + v.width);
  // One window width is added to the strip's extent. With a window of 1000 and panels ending at
  // 3000 the scale is 4000 to 176 px, so a panel at 1000 that is 1000 wide starts at 102 and is 43
  // px wide.
  double content = viewers.empty() ? double(std::max(1, f.w)) : double(f.w) + right;
  double sh = std::max<double>(Session_state::strip_h_of(f.h), 120.0);
  for (const auto& v : viewers) {
    int bx = 58 + int(v.x / content * 176);
    int bw = std::max(4, int(v.width / content * 176) - 1);
    int by = my + 2 + int(v.y / sh * 14);
    // A panel shorter than the strip gives up a pixel, so stacked ones stay apart on the map.
    int bh = v.height + 4 < sh ? std::max(3, int(v.height / sh * 14) - 1) : int(v.height / sh * 14);
    f.fill(bx, by, bw, bh, 1, f.focused == v.id ? f[Token::minimap_focus] : f[Token::minimap_panel]);
    auto id = v.id;
    // Cut to the map's frame, which ends at 236; a mark beyond it gets a width of zero or less and
    // cannot be hit.
    st.frame.click_boxes.push_back(ClickBox{std::max(56, bx), by, std::min(bw, 236 - bx), bh, std::nullopt,
                                            [&st, id](int) { focus_body(st, id); }});
  }
  double maxcx = std::max(0.0, right - f.st.ws.viewport_w);
  // Clamped, so the thumb stays over the strip when the camera stands past either end.
  double cx = std::max(0.0, std::min(f.cam.x, maxcx));
  int tw = std::clamp(int(double(f.w) / content * 176), 12, 176);
  int tx = std::max(58, std::min(234 - tw, 58 + int(cx / content * 176)));
  f.fill(tx, my + 2, std::max(6, std::min(tw, 234 - tx)), 14, 1, f[Token::minimap_thumb], f[Token::accent]);
  int reserve = st.show_chord_hud && f.w > 756 ? 420 : 12;
  int text_w = std::max(20, f.w - reserve - 252);
  f.clip(252, sy, text_w, sbh);
  f.text(FS::MONO, 12, 252, sy + 9, f[Token::ink_muted1],
         mono_prefix_within(st.status, text_w, f.win.ops.mono_cell_width(f.win.h, 12)));
  if (!st.show_chord_hud) return;
  f.clip(0, sy, f.w, sbh);
  bool b1 = st.body_button_down & 1, b2 = st.body_button_down & 2, b3 = st.body_button_down & 4;
  // In the order of `chord_items`. Holding button 1 with another lights the chord and not the
  // single buttons, so 1 and 2 together light just "1-2".
  bool lit[] = {b1 && !b2 && !b3, b2 && !b1, b3 && !b1, b1 && b2, b1 && b3};
  int x = f.w - 408;
  if (x <= 456) return;
  for (size_t i = 0; i < std::size(chord_items); ++i) {
    const auto& it = chord_items[i];
    int kw = 8 * int(it.key.size()) + 8;
    f.fill(x, sy + 6, kw, 19, 2, lit[i] ? f[Token::exec_pill_bg] : f[Token::chord_key_bg],
           lit[i] ? f[Token::accent] : f[Token::rule_hairline]);
    f.text(FS::MONO, 11, x + 4, sy + 9, lit[i] ? f[Token::accent] : f[Token::ink_muted1], it.key);
    int lw = f.text(FS::SANS, 11, x + kw + 4, sy + 9, lit[i] ? f[Token::ink_bright] : f[Token::ink_muted5], it.label);
    x += kw + lw + 12;
  }
}

}  // namespace

// Created on first use and kept by the session, so the reference and the pointers that click
// actions hold to it stay good as long as the session keeps it.
Render_cache& cache_of(SessionState& st) {
  if (!st.render_cache) st.render_cache = std::make_shared<Render_cache>();
  return *st.render_cache;
}

// Takes the first source that answers: the pane's own host fields, an "@host:" prefix in the hint
// or, with an empty hint, in the tag's path, then the session's remote endpoint, and finally the
// local machine.
Host_info resolve_panel_host_info(const SessionState& st, const Pane& pane, std::string_view hint) {
  Host_info local{false, "Local \xc2\xb7 " + st.hostname, "running locally on " + st.hostname};
  if (pane.host_alias && pane.host_remote) {
    if (!*pane.host_remote) return local;
    const auto& a = *pane.host_alias;
    return {true, "Remote \xc2\xb7 @" + a, !pane.host_endpoint.empty() ? pane.host_endpoint : "remote host @" + a};
  }
  std::string word(mox_workspace::trim(hint));
  if (word.empty()) word = KT::parse_tag_path(KT::to_string(pane.tag));
  std::optional<std::string> host;
  if (word.starts_with("@")) {
    // At least one character must stand between "@" and the colon. "@box:/tmp" has its colon at 4
    // and gives "box"; "@:/tmp" names no host.
    auto colon = word.find(':');
    if (colon != std::string::npos && colon >= 2) host = word.substr(1, colon - 1);
  }
  if (!host) {
    if (st.remote_endpoint) return {true, "Remote \xc2\xb7 " + st.host_label, *st.remote_endpoint};
    return local;
  }
  // An explicit "@local:" means this machine even when the session has a remote endpoint.
  if (mox_workspace::ascii_lower(*host) == "local") return local;
  // The session's endpoint is shown only if its label is this host; otherwise it would describe a
  // different machine.
  return {true, "Remote \xc2\xb7 @" + *host,
          st.remote_endpoint && st.host_label == *host ? *st.remote_endpoint : "remote host @" + *host};
}

// Picks the panel under the pointer, then a zone of it. The second field of the result numbers the
// zone: 0 left, 1 right, 2 above, 3 below, 4 swap. No visible panels, or the middle of the dragged
// panel itself, gives no target.
std::optional<DropPreview> compute_drop_preview(const std::vector<VisiblePanel>& visible, Viewer_id dragged, int x,
                                                int y) {
  const VisiblePanel* slot = nullptr;
  for (const auto& v : visible)
    if (inside(x, y, v.x, v.y, v.w, v.h)) {
      slot = &v;
      break;
    }
  // Outside all panels the one with the nearest horizontal centre is taken, so dropping past the
  // end of the strip still works; `fx` then lies outside 0 to 1 and selects a side.
  if (!slot) {
    int best = 0;
    for (const auto& v : visible) {
      int d = std::abs(v.x + v.w / 2 - x);
      if (!slot || d < best) {
        slot = &v;
        best = d;
      }
    }
  }
  if (!slot) return std::nullopt;
  const auto& s = *slot;
  double fx = double(x - s.x) / std::max(1, s.w), fy = double(y - s.y) / std::max(1, s.h);
  int band = std::max(36, s.w / 4);
  // The sides are tested first and so win in the corners. In a panel at x 100 that is 400 wide, a
  // pointer at 180 gives 0.2 and a 100 px band on the left.
  if (fx < 0.22) return DropPreview{s.id, 0, s.x, s.y, band, s.h, "Insert Column Left"};
  if (fx > 0.78) return DropPreview{s.id, 1, s.x + s.w - band, s.y, band, s.h, "Insert Column Right"};
  // Comes after the side tests, so a panel can still be dropped beside itself, but not stacked on
  // or swapped with itself.
  if (s.id == dragged) return std::nullopt;
  if (fy < 0.36) return DropPreview{s.id, 2, s.x, s.y, s.w, s.h / 2, "Stack Above (Same Column Width)"};
  if (fy > 0.64) return DropPreview{s.id, 3, s.x, s.y + s.h / 2, s.w, s.h / 2, "Stack Below (Same Column Width)"};
  return DropPreview{s.id, 4, s.x, s.y, s.w, s.h, "Swap Panels"};
}

// Draws one frame from back to front. The order matters for the data too: the top bar fixes the
// strip's height, the panels fill the records that dividers and drop preview read, and dropdowns
// can be aged only once the panels have registered theirs.
void render_frame(SessionState& st, int w, int h, const Session_theme::FontScale& fs, const Session_theme::Palette& pal,
                  int /*tick*/) {
  auto& cache = cache_of(st);
  Frame f{st, cache, Mox_session::Win{*st.ops, st.win}, fs, pal, w, h};
  st.frame.begin_frame();
  cache.tooltip.reset();
  st.ops->clear(st.win, pal[Token::bg_app] & 0xffffff);
  auto viewers = Layout::strip_viewers(st.ws);
  draw_top_bar(f);
  f.strip_h = std::max(80, h - f.top_h - Session_state::status_bar_h);
  f.cam = Layout::camera(st.ws);
  // Also true part of the way through a zoom, so the switch between miniatures and full panels
  // happens at 0.85.
  f.overview = f.cam.zoom < 0.85;
  f.focused = Layout::focused_viewer(st.ws);
  if (viewers.empty() && w >= 420 && f.strip_h >= 190) draw_launcher(f);
  for (const auto& v : viewers) draw_viewer(f, v);
  if (!f.overview) {
    f.clip(0, f.top_h, w, f.strip_h);
    draw_dividers(f);
  }
  draw_drag_preview(f);
  Dropdown_result dropdowns;
  // The overview empties the table instead of fading it, so no menu comes back when the overview
  // ends.
  if (!f.overview)
    dropdowns = age_and_draw_dropdowns(f);
  else
    st.frame.overlays.clear();
  if (cache.tooltip) draw_tooltip(f, *cache.tooltip);
  draw_status_bar(f, viewers);
  st.ops->present(st.win);
  // Must get the same frame number the widgets were drawn under, since pruning goes by it.
  st.frame.end_frame(st.frame_no, std::move(dropdowns.boxes), dropdowns.panel);
  // Read after presenting and compared with the last value seen, so the panes with shared memory
  // are reset once per change and not on each frame.
  auto g = st.ops->wgpu3d_evict_gen(st.win);
  if (g != cache.gpu_evict_gen) {
    cache.gpu_evict_gen = g;
    for (auto& [id, p] : st.panes)
      if (p.shm) {
        Mox_native_core::Shm_chan::bump_epoch(*p.shm);
        p.shm_ack = 0;
      }
  }
  st.needs_redraw = false;
}

}  // namespace Session_render
