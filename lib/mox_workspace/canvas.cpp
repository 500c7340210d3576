/*
 * Builds a canvas value: a side of 5 becomes 16, one of 5000 becomes 2048, a missing background
 * becomes default_bg.
 */
#include "mox_workspace/canvas.hpp"

#include <algorithm>

namespace mox_workspace::canvas {

Canvas create(int id, int width, int height, std::optional<Colour> bg, std::vector<CanvasPrim> prims) {
  return Canvas{id, std::clamp(width, min_side, max_side), std::clamp(height, min_side, max_side),
                bg.value_or(default_bg), std::move(prims)};
}

}  // namespace mox_workspace::canvas
