#pragma once
// The canvas shown for an image: the picture fitted into a box, framed, with a caption and its size.

#include <optional>
#include <string_view>

#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_workspace/canvas.hpp"

namespace Srv_common {

inline constexpr int image_canvas_default_id = 1000;
inline constexpr int image_canvas_default_max_w = 520;
inline constexpr int image_canvas_default_max_h = 360;

// None when the bytes are not a decodable image. The theme defaults to default_hollin_theme().
std::optional<mox_workspace::Canvas> build_image_canvas_core(std::string_view caption, std::string_view bytes,
                                                             std::optional<Theme> theme = std::nullopt,
                                                             int id = image_canvas_default_id,
                                                             int max_w = image_canvas_default_max_w,
                                                             int max_h = image_canvas_default_max_h);

}  // namespace Srv_common
