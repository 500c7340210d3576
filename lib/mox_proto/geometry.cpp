/*
 * Validates scales, cleans logical rectangles and converts them to whole physical units.
 */
#include "mox_proto/geometry.hpp"

#include <cmath>

namespace Mox_proto {

namespace {

double sanitize(double v) { return std::isfinite(v) ? v : 0.0; }
double sanitize_nonneg(double v) {
  v = sanitize(v);
  // Negative zero also fails this test and comes back as +0.0.
  return v > 0.0 ? v : 0.0;
}

}  // namespace

std::expected<Scale, Scale_error> Scale::of_float(double s) {
  if (!std::isfinite(s) || s < min || s > max) return std::unexpected(Scale_error::Invalid_scale);
  return Scale(s);
}

LogicalRect LogicalRect::mk(double x, double y, double w, double h) {
  return {sanitize(x), sanitize(y), sanitize_nonneg(w), sanitize_nonneg(h)};
}

PhysicalRect to_physical(Scale s, const LogicalRect& r) {
  // At scale 1.5, x = 1 and w = 1 both become 2, though the right edge alone would round to 3.
  const double k = s.to_float();
  // std::round rounds halves away from zero.
  return {std::round(r.x * k), std::round(r.y * k), std::round(r.w * k), std::round(r.h * k)};
}

}  // namespace Mox_proto
