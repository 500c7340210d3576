#pragma once
// Display scale and the logical / physical float rectangles.

#include <expected>

namespace Mox_proto {

enum class Scale_error { Invalid_scale };

class Scale {
 public:
  static constexpr double min = 0.25;
  static constexpr double max = 16.0;
  // Finite and within [min, max], both bounds included.
  static std::expected<Scale, Scale_error> of_float(double s);
  double to_float() const { return v_; }

 private:
  explicit Scale(double v) : v_(v) {}
  double v_;
};

struct LogicalRect {
  double x, y, w, h;
  // Non-finite x and y become 0; w and h become +0.0 unless finite and positive.
  static LogicalRect mk(double x, double y, double w, double h);
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

// Each field is a whole number; edges are rounded independently, so x + w may differ by one from
// the rounded right edge.
struct PhysicalRect {
  double x, y, w, h;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

PhysicalRect to_physical(Scale s, const LogicalRect& r);

}  // namespace Mox_proto
