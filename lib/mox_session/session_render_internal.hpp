#pragma once
// Painters shared by the frame, the panel frame and the body painter.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_session/session_render.hpp"

namespace Session_render {

using Colour = Session_theme::Colour;

struct Span_style {
  Mox_native::FontSlot font;
  int size;
  Colour colour;
  bool is_code;
};
Span_style span_font_and_size(const Session_theme::Palette& pal, const Session_theme::FontScale& fs,
                              mox_workspace::MdSpanStyle style);

int x_of_byte_line(Mox_session::Win win, const Session_theme::FontScale& fs, const Body_line& line, int64_t off);
// The first characters of a text, as many as a box width px wide shows in a monospace face whose cell
// is cell px (a TAB only widens what they cover), so a text of megabytes costs what is shown of it.
std::string_view mono_prefix_within(std::string_view text, int width, int cell);
void draw_mono_str(Mox_session::Win win, const Session_theme::FontScale& fs, int x, int y, Colour colour,
                   std::string_view text);
void draw_mono_syntax_line(Mox_session::Win win, const Session_theme::Palette& pal,
                           const Session_theme::FontScale& fs, int x, int y, Colour base, std::string_view text);

// The band of a button-2 or button-3 sweep running in this very buffer: its span and colour.
struct Sweep_band {
  int64_t lo = 0, hi = 0;
  Colour colour = 0;
};
std::optional<Sweep_band> active_sweep_band(const Session_state::SessionState& st, const Session_theme::Palette& pal,
                                            const TextBuffer& buffer);

void draw_hscroll_thumb(Mox_session::Win win, const Session_theme::Palette& pal, const TextRegion& g, int inset,
                        int bottom_offset, int min_track, int min_thumb, int height, bool active);
void draw_pane_body(Session_state::SessionState& st, Mox_session::Win win, const Session_theme::Palette& pal,
                    const Session_theme::FontScale& fs, Session_state::Viewer_id vid, Session_state::Pane& pane,
                    const TextRegion& region, const std::vector<Body_line>& lines, bool focused);

}  // namespace Session_render
