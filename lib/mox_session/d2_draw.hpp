#pragma once
// Paints one laid-out D2 diagram into a viewport of the desktop window: background and a dot grid
// that moves with the diagram, every node in the look of its shape, every connection with its
// arrowheads and label, and a status badge with the zoom and the counts. Only rectangles, lines and
// text of the window's frame API are used.

#include "mox_native/mox_native.hpp"
#include "mox_session/session_d2.hpp"
#include "mox_session/session_theme.hpp"
#include "mox_workspace/d2_diagram.hpp"

namespace Session_d2 {

// (x, y, w, h): the viewport in window pixels; rows clip_top up to (not including) clip_bottom are the
// ones that may be painted. The window's clip is left set to the part of the viewport used.
void draw_d2_scene(const Window_ops& ops, const Window& win, const Session_theme::Palette& palette, int x, int y,
                   int w, int h, int clip_top, int clip_bottom, const D2View& view, const D2_diagram::D2Scene& scene);

}  // namespace Session_d2
