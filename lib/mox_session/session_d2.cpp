/*
 * Keeps a diagram's layout and view, maps its scene into a viewport and draws line-based shapes
 * for it. A caller gets the view for a panel and cell, passes the source through ensure_scene, and
 * hands view and scene to effective_transform. The zoom functions invert that same transform and
 * write scale and pan back into the view, so the next transform picks them up. The drawing helpers
 * keep no state and reach the window only through the Window_ops passed in.
 */
#include "mox_session/session_d2.hpp"

#include "mox_workspace/canvas_text.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace Session_d2 {

using D2_diagram::D2Scene;

namespace {

// 12 px of margin on each side of a fitted scene; a viewport smaller than that still fits into 40 px.
constexpr double fit_margin = 24.0;
constexpr double fit_min_area = 40.0;

// rgba is 0xRRGGBBAA: alpha sits in the low byte, the one with_alpha replaces.
struct Named_colour {
  std::string_view word;
  uint32_t rgba;
};
// Words must be lowercase here, because parse_d2_color lowercases its input before comparing.
constexpr std::array<Named_colour, 15> named_colours{{
    {"", 0x00000000},
    {"none", 0x00000000},
    {"transparent", 0x00000000},
    {"black", 0x161616ff},
    {"white", 0xffffffff},
    {"gray", 0x525252ff},
    {"grey", 0x525252ff},
    {"red", 0xda1e28ff},
    {"orange", 0xff832bff},
    {"yellow", 0xf1c21bff},
    {"green", 0x24a148ff},
    {"teal", 0x009d9aff},
    {"cyan", 0x1192e8ff},
    {"blue", 0x0f62feff},
    {"purple", 0x8a3ffcff},
}};

}  // namespace

D2View create_view(int height) {
  D2View v;
  v.view_height = height;
  return v;
}

// try_emplace leaves an existing view untouched, so zoom, pan and cache survive from call to call;
// the fresh view is used only for a new key.
D2View& get_or_create_view(View_table& table, int panel_id, int cell) {
  auto [it, _] = table.try_emplace(View_key{panel_id, cell}, create_view(default_view_height));
  return it->second;
}

const D2Scene& ensure_scene(D2View& view, std::string_view src) {
  // The scene is tested first because a new view has an empty cached_source, which an empty src
  // would match with no scene to return.
  if (view.cached_scene && view.cached_source == src) return *view.cached_scene;
  view.cached_scene = D2_diagram::parse_and_layout(src);
  // Stored after the layout, so if that throws, the old source still belongs to the old scene.
  view.cached_source.assign(src);
  return *view.cached_scene;
}

// The tighter axis decides. A 424×260 viewport leaves 400×236; an 800×300 scene gives 0.5 and
// about 0.79, so the scale is 0.5. Scene sizes below 1 count as 1, which avoids dividing by zero.
double compute_fit_scale(int w, int h, const D2Scene& scene) {
  const double aw = std::max(fit_min_area, w - fit_margin);
  const double ah = std::max(fit_min_area, h - fit_margin);
  const double sw = std::max(1.0, scene.width);
  const double sh = std::max(1.0, scene.height);
  return std::clamp(std::min(aw / sw, ah / sh), min_scale, max_fit_scale);
}

double effective_scale(int w, int h, const D2View& view, const D2Scene& scene) {
  if (view.view_scale <= 0.0) return compute_fit_scale(w, h, scene);
  return std::clamp(view.view_scale, min_scale, max_scale);
}

Transform effective_transform(int x, int y, int w, int h, const D2View& view, const D2Scene& scene) {
  const double s = effective_scale(w, h, view, scene);
  // A scene larger than the viewport gets a negative centring offset and overhangs both sides
  // equally before pan is added.
  return {s, x + (w - scene.width * s) * 0.5 + view.pan_x, y + (h - scene.height * s) * 0.5 + view.pan_y};
}

// Returns to fit mode; the viewport height, show_source and the cached scene stay.
void reset_view(D2View& view) {
  view.view_scale = 0.0;
  view.pan_x = 0.0;
  view.pan_y = 0.0;
}

// Finds the scene point q under the pointer, then solves m = b + pan + q·s2 for pan, where b is
// the centred origin at the new scale. With x 0, w 400, scene width 400, scale 1, no pan, mx 100
// and factor 2: q is 100, b is -200, so pan_x becomes 100. Storing s2 also ends fit mode.
void zoom_at(int x, int y, int w, int h, int mx, int my, double factor, D2View& view, const D2Scene& scene) {
  const Transform t = effective_transform(x, y, w, h, view, scene);
  const double s2 = std::clamp(t.s * factor, min_scale, max_scale);
  const double qx = (mx - t.ox) / t.s, qy = (my - t.oy) / t.s;
  const double bx = x + (w - scene.width * s2) * 0.5, by = y + (h - scene.height * s2) * 0.5;
  view.view_scale = s2;
  view.pan_x = mx - qx * s2 - bx;
  view.pan_y = my - qy * s2 - by;
}

void zoom_step(int x, int y, int w, int h, double factor, D2View& view, const D2Scene& scene) {
  zoom_at(x, y, w, h, x + w / 2, y + h / 2, factor, view, scene);
}

std::optional<Colour> parse_d2_color(std::string_view s) {
  const std::string t = mox_workspace::ascii_lower(mox_workspace::trim(s));
  for (const auto& n : named_colours)
    if (n.word == t) return static_cast<Colour>(n.rgba);
  if (auto c = mox_workspace::canvas::decode_rgba_hex(t)) return *c;
  // Shorthand doubles each digit and adds full alpha: "#1af" becomes "#11aaffFF".
  if (t.size() == 4 && t[0] == '#') {
    const std::string longhand{'#', t[1], t[1], t[2], t[2], t[3], t[3], 'F', 'F'};
    if (auto c = mox_workspace::canvas::decode_rgba_hex(longhand)) return *c;
  }
  return std::nullopt;
}

// Only the low eight bits of alpha count, so 256 wraps to 0 instead of clamping.
Colour with_alpha(Colour c, int alpha) {
  return static_cast<Colour>((static_cast<uint32_t>(c) & 0xffffff00u) | (static_cast<uint32_t>(alpha) & 0xffu));
}

void draw_dashed_line(const Window_ops& ops, const Window& win, int x0, int y0, int x1, int y1, float width,
                      Colour colour, int dash) {
  if (dash <= 0) {
    ops.draw_line_ex(win, x0, y0, x1, y1, width, colour);
    return;
  }
  const double dx = x1 - x0, dy = y1 - y0;
  const double len = std::hypot(dx, dy);
  // Also keeps the division by len below from dividing by zero.
  if (len < 1.0) return;
  // The gap after each dash is 0.85 of the dash.
  const double seg = std::max(4.0, dash * 2.2);
  // For dash 5, seg is 11 and step 20.35, leaving a gap of 9.35 px.
  const double step = seg * 1.85;
  const double ux = dx / len, uy = dy / len;
  for (double t = 0.0; t < len; t += step) {
    // The last dash is cut at the end point, and both ends are measured from (x0, y0), so
    // truncation errors don't add up along the line.
    const double e = std::min(t + seg, len);
    ops.draw_line_ex(win, x0 + trunc_int(ux * t), y0 + trunc_int(uy * t), x0 + trunc_int(ux * e),
                     y0 + trunc_int(uy * e), width, colour);
  }
}

void draw_polyline(const Window_ops& ops, const Window& win, const std::vector<std::pair<int, int>>& points,
                   float width, Colour colour, int dash) {
  for (size_t i = 1; i < points.size(); ++i)
    draw_dashed_line(ops, win, points[i - 1].first, points[i - 1].second, points[i].first, points[i].second, width,
                     colour, dash);
}

void draw_arrowhead(const Window_ops& ops, const Window& win, int x0, int y0, int x1, int y1, double size,
                    Colour colour) {
  const double dx = x1 - x0, dy = y1 - y0;
  const double len = std::hypot(dx, dy);
  if (len < 1.0) return;
  const double ux = dx / len, uy = dy / len;
  // (bx, by) is the middle of the base, size px behind the tip; the corners lie half to either
  // side along the perpendicular (-uy, ux). From (0, 0) to (100, 0) with size 10 they are (90, 5)
  // and (90, -5).
  const double bx = x1 - ux * size, by = y1 - uy * size;
  const double half = 0.52 * size;
  const int ax = trunc_int(bx - uy * half), ay = trunc_int(by + ux * half);
  const int cx = trunc_int(bx + uy * half), cy = trunc_int(by - ux * half);
  ops.draw_line_ex(win, x1, y1, ax, ay, 1.8f, colour);
  ops.draw_line_ex(win, x1, y1, cx, cy, 1.8f, colour);
  ops.draw_line_ex(win, ax, ay, cx, cy, 1.4f, colour);
}

void draw_ellipse_arc(const Window_ops& ops, const Window& win, int cx, int cy, double rx, double ry, double a0,
                      double a1, int segments, float width, Colour colour) {
  // The arc is drawn as n straight chords, at least four however few are asked for.
  const int n = std::max(4, segments);
  const double step = (a1 - a0) / n;
  for (int i = 0; i < n; ++i) {
    const double t0 = a0 + i * step, t1 = t0 + step;
    ops.draw_line_ex(win, cx + trunc_int(std::cos(t0) * rx), cy + trunc_int(std::sin(t0) * ry),
                     cx + trunc_int(std::cos(t1) * rx), cy + trunc_int(std::sin(t1) * ry), width, colour);
  }
}

std::string clip_text_to_px(const Window_ops& ops, const Window& win, Mox_native::FontSlot slot, int size, int max_w,
                            std::string_view text) {
  if (max_w <= 12 || text.empty()) return {};
  auto measure = [&](std::string_view t) { return ops.measure_text(&win, slot, size, 0, std::nullopt, t); };
  if (measure(text) <= max_w) return std::string(text);
  // Cut points: the start, every byte where a UTF-8 character starts (not a 10xxxxxx byte), the end.
  std::vector<size_t> cuts{0};
  for (size_t i = 1; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) cuts.push_back(i);
  cuts.push_back(text.size());
  static constexpr std::string_view ellipsis = "\u2026";
  // Binary search over cut points, assuming a longer prefix is never narrower: cuts above hi are
  // known not to fit, and lo is the best so far.
  size_t lo = 0, hi = cuts.size() - 1;
  std::string probe;
  while (lo < hi) {
    // Rounds up, so lo = mid always advances; rounding down would loop forever once hi is lo + 1.
    const size_t mid = lo + (hi - lo + 1) / 2;
    probe.assign(text.substr(0, cuts[mid]));
    probe += ellipsis;
    if (measure(probe) <= max_w)
      lo = mid;
    else
      hi = mid - 1;
  }
  // When not even one character fits beside the ellipsis, the result is empty, not a lone "…".
  if (cuts[lo] == 0) return {};
  std::string out(text.substr(0, cuts[lo]));
  out += ellipsis;
  return out;
}

}  // namespace Session_d2
