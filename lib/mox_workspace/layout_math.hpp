#pragma once
// Minimum, maximum and clamp of the layout geometry. They propagate NaN (std::min/std::max and
// std::fmin/std::fmax do not), so a NaN that slips in stays visible instead of turning into a bound.

#include <cmath>

namespace mox_workspace::Layout {

inline double min_nan(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return NAN;
  return a < b ? a : b;
}
inline double max_nan(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return NAN;
  return a > b ? a : b;
}
// The least weight a viewer counts with when a column's height is shared out, both where it is laid
// out and where a drag resizes it, so that a viewer never shrinks to nothing.
inline constexpr double min_weight = 0.1;

inline double clamp_nan(double v, double lo, double hi) { return max_nan(lo, min_nan(v, hi)); }

}  // namespace mox_workspace::Layout
