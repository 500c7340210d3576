#pragma once
// Shared by the two halves of the body painter: the painter of body lines and the painters of
// notebook cells, tables and D2 blocks with the canvas routines that outputs and canvas bodies use.

#include <functional>
#include <string_view>

#include "mox_session/session_canvas.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_session/session_render_internal.hpp"

namespace Session_render::Body_paint {

// One body being painted: the session, the window, the panel and the body's region, with the text
// column (text_x, text_w) its lines are set in.
struct Body_ctx {
  Session_state::SessionState& st;
  Mox_session::Win win;
  const Session_theme::Palette& pal;
  const Session_theme::FontScale& fs;
  Session_state::Viewer_id vid;
  Session_state::Pane& pane;
  const TextRegion& body;
  bool focused;
  int text_x, text_w;
  // The panel shows a source file: its plain lines get syntax colours.
  bool code = false;
  Session_layout::Measure measure() const { return {&win.ops, &win.h}; }
};

void clip(const Body_ctx& c, int x, int y, int w, int h);
void fill(const Body_ctx& c, int x, int y, int w, int h, int r, Colour f, Colour b = 0);
void line_(const Body_ctx& c, int x0, int y0, int x1, int y1, Colour col);
void focus_body(Session_state::SessionState& st, Session_state::Viewer_id vid);
// A click box of this body, acting only while its panel is still open.
void push_box(Body_ctx& c, int x, int y, int w, int h, std::function<void(int)> action);
// Paints the inline spans of a text from x and returns the x after the last. `font_of` gives each
// span's face; a span set smaller than `base` (the size of the row's text) is centred on it.
int draw_span_run(const Body_ctx& c, const Body_line& l, int x, std::string_view text, int base,
                  const std::function<Span_style(mox_workspace::MdSpanStyle)>& font_of);

// The canvas routines: hit boxes, dropdown overlays and the widget environment of canvas slot `slot`.
Session_canvas::Hit_cb canvas_hit_cb(Body_ctx& c);
Session_canvas::Overlay_sink canvas_overlay_sink(Body_ctx& c, int slot);
Session_canvas::UiEnv make_ui_env(Body_ctx& c, int slot);

void draw_table_row(Body_ctx& c, const Body_line& l);
void draw_cell_header(Body_ctx& c, const Body_line& l);
// A code line of a cell, or its closing fence line when `end`.
void draw_cell_band(Body_ctx& c, const Body_line& l, bool end);
// The output of cell or anchor `slot` below a line that carries one.
void draw_output_block(Body_ctx& c, const Body_line& l, int slot);
void draw_d2_header(Body_ctx& c, const Body_line& l);
void draw_d2_diagram(Body_ctx& c, const Body_line& l);

}  // namespace Session_render::Body_paint
