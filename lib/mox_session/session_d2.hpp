#pragma once
// D2 diagrams in the desktop: the per-diagram view state (zoom, pan, viewport height, the laid-out
// scene cached against its source), how a scene maps into its viewport, the colour words of D2
// styles, and the line primitives the scene painter builds its shapes from (d2_draw.hpp).

#include "mox_native/mox_native.hpp"
#include "mox_workspace/d2_diagram.hpp"

#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Session_d2 {

// A scene coordinate's whole part, as the drawing and the hit tests both round it.
inline int trunc_int(double v) { return static_cast<int>(std::trunc(v)); }

using Colour = Mox_native::Colour;

inline constexpr int default_view_height = 260;
inline constexpr int min_view_height = 140;
inline constexpr int max_view_height = 760;

// Scale limits: fitting never magnifies beyond 125 %, a manual zoom stays within 25 % .. 400 %.
inline constexpr double min_scale = 0.25;
inline constexpr double max_fit_scale = 1.25;
inline constexpr double max_scale = 4.0;

struct D2View {
  bool show_source = false;
  double view_scale = 0.0;  // ≤ 0: fit mode
  double pan_x = 0.0;       // window pixels, added after centring
  double pan_y = 0.0;
  int view_height = default_view_height;
  std::string cached_source;
  std::optional<D2_diagram::D2Scene> cached_scene;
};

// (panel id, number of the diagram cell within that panel's body).
using View_key = std::pair<int, int>;
struct View_key_hash {
  size_t operator()(const View_key& k) const {
    return std::hash<long long>{}((static_cast<long long>(k.first) << 32) ^ static_cast<unsigned>(k.second));
  }
};
// Views are never removed here, and an unordered_map keeps its elements in place, so a reference
// to a view (held by a drag or a viewport record of the frame) stays valid.
using View_table = std::unordered_map<View_key, D2View, View_key_hash>;

// Scene point (px, py) is drawn at window point (ox + px·s, oy + py·s).
struct Transform {
  double s = 1.0, ox = 0.0, oy = 0.0;
  bool operator==(const Transform&) const = default;
};

D2View create_view(int height = default_view_height);
D2View& get_or_create_view(View_table& table, int panel_id, int cell);
// Lays the source out only when it differs from the one the cached scene came from.
const D2_diagram::D2Scene& ensure_scene(D2View& view, std::string_view src);

double compute_fit_scale(int w, int h, const D2_diagram::D2Scene& scene);
double effective_scale(int w, int h, const D2View& view, const D2_diagram::D2Scene& scene);
Transform effective_transform(int x, int y, int w, int h, const D2View& view, const D2_diagram::D2Scene& scene);
void reset_view(D2View& view);
// Zooms by factor about the pointer (mx, my): the scene point under it stays there.
void zoom_at(int x, int y, int w, int h, int mx, int my, double factor, D2View& view,
             const D2_diagram::D2Scene& scene);
// zoom_at about the viewport centre.
void zoom_step(int x, int y, int w, int h, double factor, D2View& view, const D2_diagram::D2Scene& scene);

// A D2 colour word, a hex form or a three-digit "#rgb"; none for anything else.
std::optional<Colour> parse_d2_color(std::string_view s);
Colour with_alpha(Colour c, int alpha);

using Window_ops = Mox_native::Window_ops;
using Window = Mox_native::WindowHandle;

// dash ≤ 0 draws one solid line; otherwise dashes of max(4, 2.2·dash) px with gaps of 0.85 of that.
void draw_dashed_line(const Window_ops& ops, const Window& win, int x0, int y0, int x1, int y1, float width,
                      Colour colour, int dash);
// The dash pattern restarts at every vertex.
void draw_polyline(const Window_ops& ops, const Window& win, const std::vector<std::pair<int, int>>& points,
                   float width, Colour colour, int dash);
// An outlined head with its tip at (x1, y1), pointing away from (x0, y0).
void draw_arrowhead(const Window_ops& ops, const Window& win, int x0, int y0, int x1, int y1, double size,
                    Colour colour);
// Angles in radians growing clockwise on screen, so 0..π is the lower half.
void draw_ellipse_arc(const Window_ops& ops, const Window& win, int cx, int cy, double rx, double ry, double a0,
                      double a1, int segments, float width, Colour colour);
// The longest prefix that fits max_w with a "…" after it, cut only where a UTF-8 character starts.
std::string clip_text_to_px(const Window_ops& ops, const Window& win, Mox_native::FontSlot slot, int size, int max_w,
                            std::string_view text);

}  // namespace Session_d2
