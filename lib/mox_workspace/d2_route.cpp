/*
 * Computes the polyline and label anchor of one edge from the geometry of the two rectangles it
 * joins. The layout direction picks the main axis: the facing sides along it are joined, and when
 * the centres nearly coincide on it the route runs along the other axis instead. Equal ids mean a
 * self-loop, drawn off the right side.
 */
#include "mox_workspace/d2_parse.hpp"

#include <cmath>

namespace D2_diagram {

namespace {

// Along the main axis, centres closer than this are joined across it rather than side to side.
constexpr double main_axis_threshold = 20;
// Across the main axis, offsets below this use one straight segment instead of two bends.
constexpr double straight_threshold = 4;
constexpr double self_loop_reach = 28;

}  // namespace

D2Route route_edge(D2Direction direction, const D2Rect& a, const D2Rect& b) {
  const double acx = a.x + 0.5 * a.w, acy = a.y + 0.5 * a.h;
  const double bcx = b.x + 0.5 * b.w, bcy = b.y + 0.5 * b.h;
  if (a.id == b.id) {
    const double xr = a.x + a.w, y1 = a.y + 0.35 * a.h, y2 = a.y + 0.7 * a.h, xo = xr + self_loop_reach;
    return {{{xr, y1}, {xo, y1}, {xo, y2}, {xr, y2}}, {xo + 6, (y1 + y2) / 2}};
  }
  const bool horizontal = direction == D2Direction::Right || direction == D2Direction::Left;
  if (horizontal) {
    const double dx = bcx - acx;
    if (std::abs(dx) >= main_axis_threshold) {
      const double sx = dx > 0 ? a.x + a.w : a.x;
      const double ex = dx > 0 ? b.x : b.x + b.w;
      if (std::abs(acy - bcy) < straight_threshold) return {{{sx, acy}, {ex, bcy}}, {(sx + ex) / 2, acy - 10}};
      // Both bends sit halfway between the facing sides. With 100 by 40 rectangles at 0,0 and
      // 200,100 the route is 100,20 to 150,20 to 150,120 to 200,120.
      const double mx = (sx + ex) / 2;
      return {{{sx, acy}, {mx, acy}, {mx, bcy}, {ex, bcy}}, {mx, (acy + bcy) / 2}};
    }
    const double dy = bcy - acy;
    // Using >= gives coinciding centres a side too: the bottom of a to the top of b.
    const double sy = dy >= 0 ? a.y + a.h : a.y;
    const double ey = dy >= 0 ? b.y : b.y + b.h;
    return {{{acx, sy}, {bcx, ey}}, {(acx + bcx) / 2, (sy + ey) / 2}};
  }
  const double dy = bcy - acy;
  if (std::abs(dy) >= main_axis_threshold) {
    const double sy = dy > 0 ? a.y + a.h : a.y;
    const double ey = dy > 0 ? b.y : b.y + b.h;
    if (std::abs(acx - bcx) < straight_threshold) return {{{acx, sy}, {bcx, ey}}, {acx + 8, (sy + ey) / 2}};
    const double my = (sy + ey) / 2;
    return {{{acx, sy}, {acx, my}, {bcx, my}, {bcx, ey}}, {(acx + bcx) / 2, my - 8}};
  }
  const double dx = bcx - acx;
  const double sx = dx >= 0 ? a.x + a.w : a.x;
  const double ex = dx >= 0 ? b.x : b.x + b.w;
  return {{{sx, acy}, {ex, bcy}}, {(sx + ex) / 2, (acy + bcy) / 2 - 8}};
}

}  // namespace D2_diagram
