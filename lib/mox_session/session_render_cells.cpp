// Notebook cells, tables and D2 blocks in a body: pipe-table rows, the fences and code lines of
// runnable cells with their EXEC pill, the output blocks below cells and media anchors, d2 cells shown
// as a diagram with tabs, tool buttons and a resize grip, and the canvas routines that outputs and
// canvas bodies draw through.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <format>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_session/d2_draw.hpp"
#include "mox_session/session_commands.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_render_body.hpp"
#include "mox_session/session_render_internal.hpp"
#include "mox_workspace/canvas.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Session_render::Body_paint {

namespace KT = mox_workspace::Kesti_text;
using Session_theme::Token;
using FS = Mox_native::FontSlot;
using mox_workspace::MdSpanStyle;

// A canvas's hit box: an Exec box runs its payload as the panel's command word (buttons 1 and 2), a
// Plumb box plumbs it in the panel's body (buttons 1 and 3); any of the three buttons pulses the widget
// under the pointer (the box centre when the pointer has left the box) and focuses the panel's body.
Session_canvas::Hit_cb canvas_hit_cb(Body_ctx& c) {
  // The hit callback and its click box run after this paint has returned, so they keep the session
  // pointer and the panel's id, not the context `c`, which lives only as long as the paint.
  auto* st = &c.st;
  auto vid = c.vid;
  return [st, vid](int x, int y, int w, int h, mox_workspace::HitboxKind kind, const std::string& payload) {
    st->frame.click_boxes.push_back(ClickBox{x, y, w, h, std::nullopt, [st, vid, kind, payload, x, y, w, h](int button) {
      if (button < 1 || button > 3) return;
      const bool on_box = inside(st->mouse_x, st->mouse_y, x, y, w, h);
      Session_state::trigger_widget_click_pulse(*st, vid, on_box ? st->mouse_x : x + w / 2,
                                                on_box ? st->mouse_y : y + h / 2);
      focus_body(*st, vid);
      // Pulse and focus have already happened here, so a button that this kind of box gives no
      // request for still has both effects and then stops.
      auto req = canvas_hit_request(vid, kind, payload, button);
      if (!req) return;
      if (auto* e = std::get_if<Exec_request>(&*req)) {
        // The box's word is the program's that drew the canvas, though the user clicked it.
        Session_commands::execute_cmd(*st, vid, e->word, std::nullopt, Panel_ipc::WordOrigin::Program);
      } else if (auto* pl = std::get_if<Plumb_request>(&*req)) {
        // Looked up now: an earlier event of the same pass may have closed the panel.
        auto it = st->panes.find(vid);
        // When the panel is gone the token is still plumbed, with a null body in place of the
        // panel's own.
        Session_commands::dispatch_plumb(*st, vid, it == st->panes.end() ? nullptr : &it->second.body, pl->token);
      }
    }});
  };
}

// Keeps the dropdown groups a canvas opens in the session's overlay table for this frame.
Session_canvas::Overlay_sink canvas_overlay_sink(Body_ctx& c, int slot) {
  auto* st = &c.st;
  auto vid = c.vid;
  return [st, vid, slot](int ox, int oy, double sx, double sy, const Session_canvas::Overlay_group& g) {
    // The group is filed under panel and canvas slot with the canvas's origin and scale, and
    // stamped with the current frame number.
    register_overlay(st->frame.overlays, vid, slot, nullptr, Placement{ox, oy, sx, sy}, g,
                     st->frame_no);
  };
}

// Gathers what widgets need to react to the pointer. The overlay boxes are copied, so the
// environment owns its occluder list, while the animation table is passed by address: it belongs
// to the session, and its hover and press values carry over from one frame to the next.
Session_canvas::UiEnv make_ui_env(Body_ctx& c, int slot) {
  std::vector<Session_canvas::Rect_i> occluders;
  for (const auto& b : c.st.frame.overlay_boxes) occluders.push_back({b.x, b.y, b.w, b.h});
  // Only bit 0 of the button mask, button 1, counts as pressing a widget; holding button 2 or 3
  // alone does not.
  return Session_canvas::UiEnv{c.vid, slot, c.st.frame_dt, c.st.frame_no, c.st.mouse_x,
                               c.st.mouse_y, (c.st.body_button_down & 1) != 0, std::move(occluders), false, 1.0, {},
                               &c.st.frame.widget_anims};
}

// Paints the row's background and rules first and the cell texts over them. The columns come from
// the row's weights and `fit_w`, the x positions in `cols` being relative to `l.x`. A separator
// row ends after its rules and has no text.
void draw_table_row(Body_ctx& c, const Body_line& l) {
  const auto& b = c.body;
  auto [tw, cols] = Session_layout::md_table_col_rects(l.fit_w, l.row.weights);
  int x0 = l.x, x1 = l.x + tw;
  bool sep = std::holds_alternative<mox_workspace::MdSeparator>(l.row.kind);
  bool header = std::holds_alternative<mox_workspace::MdHeader>(l.row.kind);
  if (sep) {
    line_(c, x0, l.y + l.height / 2, x1, l.y + l.height / 2, c.pal[Token::rule_notebook]);
  } else if (header) {
    fill(c, x0, l.y, tw, l.height, 0, c.pal[Token::bg_cell_hdr]);
    line_(c, x0, l.y, x1, l.y, c.pal[Token::rule_notebook]);
  } else {
    auto row = std::get<mox_workspace::MdBody>(l.row.kind).row;
    // Body rows are striped by parity: rows 1, 3 and so on get the tint and row 0 keeps the plain
    // background.
    if (row % 2 == 1) fill(c, x0, l.y, tw, l.height, 0, c.pal[Token::bg_code]);
    // The rule lies on the row's last pixel line, inside its own height, so the next row's fill
    // does not cover it. The last row takes the stronger colour, which closes the table.
    line_(c, x0, l.y + l.height - 1, x1, l.y + l.height - 1,
          l.row.is_last ? c.pal[Token::rule_notebook] : c.pal[Token::rule_hairline]);
  }
  line_(c, x0, l.y, x0, l.y + l.height, c.pal[Token::rule_hairline]);
  line_(c, x1 - 1, l.y, x1 - 1, l.y + l.height, c.pal[Token::rule_hairline]);
  if (!sep)
    for (size_t i = 1; i < cols.size(); ++i)
      line_(c, l.x + cols[i].x, l.y, l.x + cols[i].x, l.y + l.height, c.pal[Token::rule_hairline]);
  if (sep) return;
  for (size_t i = 0; i < l.row.cells.size() && i < cols.size(); ++i) {
    auto [cx, cwid] = cols[i];
    // Text keeps 3 px from the column's edges and 4 px from the body's. With `l.x` 100, `cx` 50,
    // `cwid` 80 and a body from 0 to 200, left is 153 and right is min(196, 227) = 196, so 43 px
    // are shown. A column scrolled wholly out of the body gives right <= left and is skipped.
    int left = std::max(b.x + 4, l.x + cx + 3), right = std::min(b.x + b.w - 4, l.x + cx + cwid - 3);
    if (right <= left) continue;
    clip(c, left, b.y, right - left, b.h);
    const auto& cell = l.row.cells[i];
    std::string_view text;
    // Start and stop are byte offsets into the line's text. An empty range, or one that ends past
    // the text, leaves the cell blank instead of cutting a wrong piece.
    if (cell.text_stop > cell.text_start && size_t(cell.text_stop) <= l.text.size())
      text = std::string_view(l.text).substr(size_t(cell.text_start), size_t(cell.text_stop - cell.text_start));
    auto align = i < l.row.aligns.size() ? l.row.aligns[i] : mox_workspace::MdAlign::Left;
    // Placed by the same function the hit testing measures with, so a click lands on the drawn byte.
    const int tx = l.x + Session_layout::md_table_cell_text_x(c.measure(), c.fs, header, cx, cwid, align, text);
    // The row's base size is two below the prose size but at least 11: prose 16 gives 14, prose 12
    // gives 11. Spans set smaller than that are centred on it.
    draw_span_run(c, l, tx, text, std::max(11, c.fs.prose_px - 2), [&](MdSpanStyle style) {
      auto f = Session_layout::table_span_font_and_size(header, c.pal, c.fs, style);
      return Span_style{f.slot, f.size, f.colour, f.code};
    });
  }
  // The loop leaves the clip at the last cell it drew; this sets it back to the body, inset by 4
  // px, for the lines painted next.
  clip(c, b.x + 4, b.y, std::max(8, b.w - 8), b.h);
}

// Draws the opening fence line of a cell in one of two forms. A panel of the agent kind gets only
// the language name at the right, or "code" when there is none, and returns before any click box
// is made; other panels get a title and the EXEC pill.
void draw_cell_header(Body_ctx& c, const Body_line& l) {
  fill(c, c.text_x, l.y, c.text_w, l.height, 3, c.pal[Token::bg_cell_hdr], c.pal[Token::rule_notebook]);
  if (c.pane.kind.kind == Mox_node_srv::Badge_kind::Ai_agent) {
    auto lang = mox_workspace::trim(l.cell.lang);
    std::string label = lang.empty() ? "code" : std::string(lang);
    int w = c.win.measure(FS::SANS_BOLD, 11, label);
    int x = c.text_x + c.text_w - w - 10;
    if (x > c.text_x + 48) c.win.ops.draw_text_styled(c.win.h, FS::SANS_BOLD, 11, x, l.y + 6, 0,
                                                      c.pal[Token::ink_muted5], label);
    return;
  }
  std::string title = l.cell.lang + " \xc2\xb7 cell [" + std::to_string(l.cell.index) + "]";
  int w = c.win.measure(FS::SANS, 12, title);
  int px = c.text_x + c.text_w - 56;
  // The title is dropped, not cut, when it would come too near the left edge. With `text_w` 400
  // the pill starts 344 px in: a title 249 px wide leaves 81 and is drawn, one of 250 leaves 80
  // and is not.
  if (px - w - 14 > c.text_x + 80)
    c.win.ops.draw_text_styled(c.win.h, FS::SANS, 12, px - w - 10, l.y + 5, 0, c.pal[Token::ink_muted5], title);
  fill(c, px, l.y + 4, 48, 18, 2, c.pal[Token::exec_pill_bg], c.pal[Token::accent]);
  c.win.ops.draw_text_styled(c.win.h, FS::SANS_BOLD, 11, px + 10, l.y + 6, 1, c.pal[Token::accent], "EXEC");
  auto& st = c.st;
  auto vid = c.vid;
  auto* pane = &c.pane;
  int64_t fence = l.start;
  // The click box is larger than the 48 by 18 pill, by 2 px above and below and 4 px on the right.
  // The action uses the `pane` pointer without a lookup, which relies on `push_box` acting only
  // while the panel is open.
  push_box(c, px, l.y + 2, 52, 22, [&st, vid, pane, fence](int) {
    focus_body(st, vid);
    // "Run" is passed no cell, so the caret goes to this cell's opening fence first; nothing else
    // here says which cell was clicked. The order of these two calls matters.
    KT::set_selection(pane->body, fence, fence);
    Session_commands::execute_cmd(st, vid, "Run", std::nullopt);
  });
}

void draw_cell_band(Body_ctx& c, const Body_line& l, bool end) {
  fill(c, c.text_x, l.y, c.text_w, l.height, 0, c.pal[Token::bg_code]);
  line_(c, c.text_x, l.y, c.text_x, l.y + l.height, c.pal[Token::rule_notebook]);
  line_(c, c.text_x + c.text_w - 1, l.y, c.text_x + c.text_w - 1, l.y + l.height, c.pal[Token::rule_notebook]);
  if (end)
    line_(c, c.text_x, l.y + l.height - 1, c.text_x + c.text_w, l.y + l.height - 1, c.pal[Token::rule_notebook]);
  else {
    char num[16];
    std::snprintf(num, sizeof num, "%2d", l.cell_row);
    // A continuation of a wrapped code line shows a dot in place of the number, so each number
    // stands once, beside the first row of its line.
    draw_mono_str(c.win, c.fs, c.text_x + 8, l.text_y, c.pal[Token::ink_muted5],
                  l.is_continuation ? std::string_view(" \xc2\xb7") : std::string_view(num));
  }
}

namespace {

// Serves both as the tag of a new panel and as the key that later clicks compare with each panel's
// tag path, so the two uses must stay the same text for the panel to be found again.
constexpr std::string_view whole_output_title = "+Output";

// The whole output of a cell, all the lines it holds, in the desktop's `+Output` panel.
void show_whole_output(Session_state::SessionState& st, Session_state::Viewer_id vid, std::int64_t slot) {
  // The click comes later than the paint, so both the panel and its output are looked up again,
  // and nothing happens if either has gone.
  auto pane = st.panes.find(vid);
  if (pane == st.panes.end()) return;
  auto found = pane->second.outputs.find(slot);
  if (found == pane->second.outputs.end()) return;
  const auto& out = found->second;
  std::string body = std::format("{} · cell [{}] · {} line(s)\n\n",
                                 KT::parse_tag_path(KT::to_string(pane->second.tag)), slot, out.lines.size());
  for (const auto& l : out.lines) body += l + "\n";
  if (out.status != 0) body += std::format("[exit {}]\n", out.status);
  for (auto& [v, q] : st.panes)
    if (KT::parse_tag_path(KT::to_string(q.tag)) == whole_output_title) {
      // An existing panel is refilled and focused instead of a second one being opened. Moving
      // `body` out inside the loop depends on the return below, since `spawn_panel` further down
      // needs the text intact.
      KT::set_string(q.body, std::move(body), false, false, 0);
      Session_state::focus_viewer(st, v);
      st.needs_redraw = true;
      return;
    }
  Session_state::spawn_panel(st, Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "OUTPUT",
                             Panel_ipc::PanelAccent::Neutral, Panel_ipc::PanelMode::Mono,
                             std::string(whole_output_title) + "  Del | ", body, false);
  st.needs_redraw = true;
}

}  // namespace

// Paints downwards with `y` as a running position: the text box first, then the output's canvases
// under it. `l.output` must be set, as it is dereferenced at once.
void draw_output_block(Body_ctx& c, const Body_line& l, int slot) {
  const auto& out = *l.output;
  const auto& b = c.body;
  // The gap is 6 px under a line of normal height and 2 px under one at most 4 px high.
  int y = l.y + l.height + (l.height > 4 ? 6 : 2);
  int x = c.text_x + 4, w = std::max(60, c.text_w - 8);
  const auto colours = Session_theme::output_colours(c.pal, out.status != 0);
  int lh = c.fs.mono_line_px;
  // The rows the layout reserved below the line: the output wrapped to the block's columns.
  const int cols = std::max(16, (w - 18) / std::max(6, c.fs.mono_cell_px));
  // Wrap mode and column count must agree with what the layout used, or the block would not fill
  // the space reserved for it. For example, `w` 392 with 8 px cells gives (392 - 18) / 8 = 46
  // columns; a narrow panel never goes below 16.
  const auto shown = Session_layout::inline_output_rows(c.pane.wrap, cols, out);
  // The box is n rows high, and below `y` moves one row for the note, one for each text row and
  // one for the exit status, so the count has to cover all three. With a count of 0 no box is
  // drawn and the canvases follow directly.
  if (const int n = shown.count(); n > 0) {
    clip(c, x, b.y, std::max(8, w), b.h);
    fill(c, x, y, w, n * lh, 2, colours.box, colours.border);
    // The narrower clip keeps text shifted by the horizontal scroll from painting over the box's
    // border; the box itself does not scroll.
    clip(c, x + 6, b.y, std::max(8, w - 8), b.h);
    int hs = b.hscroll ? *b.hscroll : 0;
    if (shown.hidden > 0) {
      draw_mono_str(c.win, c.fs, x - hs + 10, y, colours.note,
                    std::format("… {} earlier line(s) · click to see all", shown.hidden));
      auto* st = &c.st;
      auto vid = c.vid;
      push_box(c, x, y, w, lh, [st, vid, slot, job = shown.job_id](int button) {
        if (button != 1 && button != 2) return;
        // Lines this output no longer carries are still in the job's own retained output: its
        // log shows all of that, and the daemon that ran the job opens it.
        if (job && Session_state::has_subscribed_client(*st))
          Session_state::broadcast_event(*st, Panel_ipc::msg::Exec_event{static_cast<std::int64_t>(vid), "Logs",
                                                                         std::to_string(*job), "", 0, 0});
        else show_whole_output(*st, vid, slot);
      });
      y += lh;
    }
    for (const auto& s : shown.rows) {
      draw_mono_str(c.win, c.fs, x - hs + 10, y, colours.text, s);
      y += lh;
    }
    if (shown.status) {
      draw_mono_str(c.win, c.fs, x - hs + 10, y, colours.status, std::format("[exit {}]", *shown.status));
      y += lh;
    }
    y += 6;
  }
  clip(c, b.x, b.y, b.w, b.h);
  for (const auto& cv : out.canvases) {
    auto dims = Session_canvas::canvas_render_dims(cv, w);
    // A canvas that starts below the body is not drawn and so registers no hit boxes, but `y`
    // still moves past it.
    if (y < b.y + b.h) {
      auto env = make_ui_env(c, slot);
      Session_canvas::draw_canvas(canvas_hit_cb(c), canvas_overlay_sink(c, slot), &env, c.win, c.pal, x, y, w, b.y,
                                  b.y + b.h, cv);
    }
    y += dims.h + 8;
  }
}

namespace {

// A header button: only the part inside the body takes clicks, buttons 1 and 2, after focusing.
void push_hdr_btn(Body_ctx& c, int x, int y, int w, int h, std::function<void()> action) {
  const auto& b = c.body;
  // Trims the box to the body: with a body from 100 to 500, a button at 90 of height 20 takes
  // clicks only from 100 to 110. Otherwise a half-scrolled header would catch clicks meant for
  // what lies above the body.
  int y0 = std::max(b.y, y), y1 = std::min(y + h, b.y + b.h);
  if (y1 <= y0 || w <= 6) return;
  auto& st = c.st;
  auto vid = c.vid;
  push_box(c, x, y0, w, y1 - y0, [&st, vid, action = std::move(action)](int button) {
    if (button != 1 && button != 2) return;
    focus_body(st, vid);
    action();
  });
}

}  // namespace

// Lays the two tabs out from the left and the tool buttons from the right edge inwards. The helper
// lambdas are used only during this call, but the actions they pass on are stored, so those
// capture the session, the view pointer and plain values, not the line `l`.
void draw_d2_header(Body_ctx& c, const Body_line& l) {
  const auto& p = c.pal;
  auto& view = *l.view;
  auto& st = c.st;
  auto* pane = &c.pane;
  fill(c, c.text_x, l.y, c.text_w, l.height, 2, p[Token::bg_cell_hdr], p[Token::rule_notebook]);
  fill(c, c.text_x + 8, l.y + 6, 24, 18, 2, p[Token::cyan_chip_bg], p[Token::cyan_chip_border]);
  c.win.ops.draw_text_styled(c.win.h, FS::SANS_BOLD, 10, c.text_x + 13, l.y + 9, 0, p[Token::cyan_chip_ink], "D2");
  auto draw_tab = [&](int x, int w, std::string_view label, bool active, std::function<void()> action) {
    int y = l.y + 1, h = l.height - 2;
    bool hover = inside(st.mouse_x, st.mouse_y, x, y, w, h);
    if (active) {
      fill(c, x, y, w, h, 0, p[Token::bg_panel]);
      fill(c, x, l.y + l.height - 2, w, 2, 0, p[Token::accent]);
    } else if (hover) {
      fill(c, x, y, w, h, 0, p[Token::bg_code]);
    }
    // The width is measured in bold even when the label is drawn in the regular face, so the label
    // starts at the same x whether its tab is active or not.
    int width = c.win.measure(FS::SANS_BOLD, 11, label);
    c.win.ops.draw_text_styled(c.win.h, active ? FS::SANS_BOLD : FS::SANS, 11, x + (w - width) / 2,
                               l.y + (l.height - 12) / 2, 0,
                               active ? p[Token::ink_bright] : hover ? p[Token::ink_primary] : p[Token::ink_muted3],
                               label);
    push_hdr_btn(c, x, y, w, h, std::move(action));
  };
  auto* v = &view;
  int64_t after_fence = l.stop + 1;
  draw_tab(c.text_x + 40, 58, "Render", !view.show_source, [&st, v] {
    if (!v->show_source) return;
    v->show_source = false;
    st.needs_redraw = true;
  });
  draw_tab(c.text_x + 100, 58, "Source", view.show_source, [&st, v, pane, after_fence] {
    if (v->show_source) return;
    v->show_source = true;
    // The caret goes to the byte after the fence line's newline. The clamp covers a fence that
    // ends the text, where stop 120 in a body of length 120 would give 121, and a body shortened
    // since the paint.
    auto pos = std::min(after_fence, KT::length(pane->body));
    KT::set_selection(pane->body, pos, pos);
    st.needs_redraw = true;
  });
  int right = c.text_x + c.text_w - 6;
  // The Source tab ends at 100 + 58 = 158, so tools stay at least 6 px to its right.
  const int by = l.y + 5, limit = c.text_x + 164;
  auto tool = [&](int w, std::string_view label, bool primary, std::function<void()> action) {
    int x = right - w;
    // A tool that does not fit is left out and `right` stays put, so a narrower one after it may
    // still be drawn. With `text_w` 300, Maximize lands at 224 and "+" at 197; the zoom label
    // would start at 150 and is dropped, while "-" fits at 170.
    if (x < limit) return;
    bool hover = inside(st.mouse_x, st.mouse_y, x, by, w, 20);
    Colour f = primary ? (hover ? p[Token::cyan_chip_border] : p[Token::accent]) : hover ? p[Token::bg_panel] : p[Token::bg_code];
    Colour b = primary ? p[Token::accent] : hover ? p[Token::accent] : p[Token::rule_window];
    Colour ink = primary ? Colour(0xffffffffu) : hover ? p[Token::ink_bright] : p[Token::ink_primary];
    fill(c, x, by, w, 20, 2, f, b);
    int lw = c.win.measure(FS::SANS_BOLD, 11, label);
    c.win.ops.draw_text_styled(c.win.h, FS::SANS_BOLD, 11, x + (w - lw) / 2, by + 4, 0, ink, label);
    push_hdr_btn(c, x, by, w, 20, std::move(action));
    right = x - 5;
  };
  auto vid = c.vid;
  int index = l.cell.index;
  if (l.in_popout && c.pane.d2_link)
    tool(62, "Return", true, [&st, vid] { Session_state::return_d2_popout_panel(st, vid); });
  else
    tool(70, "Maximize", false, [&st, vid, index] { Session_state::open_d2_popout_panel(st, vid, index); });
  if (view.show_source || l.d2_height <= 0) return;
  const auto& scene = Session_d2::ensure_scene(view, l.cell.code);
  // The source may change before the click; the scene is taken again then.
  auto code = std::make_shared<const std::string>(l.cell.code);
  // This is the same rectangle `draw_d2_diagram` paints the scene in; the zoom steps are worked
  // out from it, so the two must change together.
  int dx = c.text_x, dy = l.y + l.height, dw = c.text_w, dh = l.d2_height;
  tool(22, "+", false, [&st, v, code, dx, dy, dw, dh] {
    Session_d2::zoom_step(dx, dy, dw, dh, 1.25, *v, Session_d2::ensure_scene(*v, *code));
    st.needs_redraw = true;
  });
  // "Fit" stands only for a view with no scale of its own and a pan under half a pixel. A view
  // that was only panned shows its effective scale as a percentage, so 0.8 reads 80%.
  std::string zoom = view.view_scale <= 0 && std::abs(view.pan_x) < 0.5 && std::abs(view.pan_y) < 0.5
                         ? std::string("Fit")
                         : std::to_string(int(std::lround(100 * Session_d2::effective_scale(dw, dh, view, scene)))) + "%";
  tool(42, zoom, false, [&st, v] {
    Session_d2::reset_view(*v);
    st.needs_redraw = true;
  });
  // 0.8 is the inverse of the 1.25 used by "+", so one step each way multiplies the scale by 1.
  tool(22, "-", false, [&st, v, code, dx, dy, dw, dh] {
    Session_d2::zoom_step(dx, dy, dw, dh, 0.8, *v, Session_d2::ensure_scene(*v, *code));
    st.needs_redraw = true;
  });
}

void draw_d2_diagram(Body_ctx& c, const Body_line& l) {
  if (l.view->show_source || l.d2_height <= 0) return;
  const auto& b = c.body;
  auto& view = *l.view;
  const auto& scene = Session_d2::ensure_scene(view, l.cell.code);
  int top = l.y + l.height, height = l.d2_height;
  // The visible rows of the diagram. The scene is still laid out in its full rectangle, so
  // scrolling cuts it off instead of shrinking it, and the viewport record carries both the
  // rectangle and this range.
  int y0 = std::max(b.y, top), y1 = std::min(top + height, b.y + b.h);
  auto vid = c.vid;
  // Built on an empty owner, this pointer refers to the view without keeping it alive. The view
  // must therefore outlast the viewport and resizer records of the frame; the same holds for the
  // scene pointer below.
  std::shared_ptr<Session_d2::D2View> vp(std::shared_ptr<void>{}, &view);
  if (y1 > y0) {
    Session_d2::draw_d2_scene(c.win.ops, c.win.h, c.pal, c.text_x, top, c.text_w, height, b.y, b.y + b.h, view,
                              scene);
    std::shared_ptr<const D2_diagram::D2Scene> sp(std::shared_ptr<void>{}, &scene);
    c.st.frame.d2_viewports.push_back(
        D2Viewport{vid, l.cell.index, vp, sp, c.text_x, top, c.text_w, height, y0, y1, l.in_popout});
  }
  if (l.in_popout) return;
  int g = top + height;
  // Stops when no part of the 8 px grip band under the diagram is in the body. With the body
  // ending at 500, a diagram ending at 495 still shows its grip, and one ending at 500 does not.
  if (std::min(g + 8, b.y + b.h) <= std::max(b.y, g)) return;
  clip(c, b.x, b.y, b.w, b.h);
  auto* resizing = c.st.panel_drag ? std::get_if<Session_state::drag::D2_height>(&*c.st.panel_drag) : nullptr;
  // The grip stays lit for the whole drag of this very view, even when the pointer runs ahead of
  // the strip.
  bool active = (resizing && resizing->view.get() == &view) || inside(c.st.mouse_x, c.st.mouse_y, c.text_x, g - 2, c.text_w, 12);
  line_(c, c.text_x, g + 1, c.text_x + c.text_w, g + 1, active ? c.pal[Token::accent] : c.pal[Token::rule_notebook]);
  fill(c, c.text_x + (c.text_w - 36) / 2, g + 3, 36, 3, 2, active ? c.pal[Token::accent] : c.pal[Token::rule_window]);
  // The grab zone is the 12 px strip that the hover test uses, reaching 2 px up into the diagram,
  // and is trimmed to the body like the header buttons.
  int h0 = std::max(b.y, g - 2), h1 = std::min(g + 10, b.y + b.h);
  if (h1 > h0) c.st.frame.d2_resizers.push_back(D2Resizer{vid, vp, c.text_x, h0, c.text_w, h1 - h0});
}

}  // namespace Session_render::Body_paint
