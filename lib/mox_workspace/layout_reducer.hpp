#pragma once
// The only way a WorkspaceLayout changes: `step` takes a layout and one action and returns the new
// layout with the effects (new sizes of the viewers whose column moved or resized), or a refusal.
// The argument layout is never touched.

#include "mox_workspace/layout.hpp"

namespace mox_workspace::Layout {

enum class DropZone { Before, After, Above, Below, Swap };
enum class Direction { Left, Right, Up, Down };

namespace Action {
struct Toggle_overview {};
struct Open_viewer {
  bool stack = false;
  TrackWidth width;
  Node_id node = 0;
  std::string title;
  std::string tag;
};
struct Consume_left {
  Viewer_id id = 0;
};
struct Expel_right {
  Viewer_id id = 0;
};
struct Cycle_width {
  Viewer_id id = 0;
};
struct Drop_viewer {
  Viewer_id src = 0;
  Viewer_id target = 0;
  DropZone zone = DropZone::Before;
};
struct Move_viewer {
  Viewer_id id = 0;
  Direction dir = Direction::Left;
};
struct Set_width {
  Viewer_id id = 0;
  double px = 0;
};
struct Resize_split {
  Viewer_id upper = 0;
  Viewer_id lower = 0;
  double delta = 0;
};
struct Pan_camera {
  double dx = 0;
};
struct Confirm_focus {
  Viewer_id id = 0;
  std::int64_t serial = 0;
  std::int64_t time = 0;
};
struct Request_focus {
  Viewer_id id = 0;
  std::int64_t serial = 0;
  std::int64_t time = 0;
};
struct Tick_camera {
  double dt = 0;  // seconds
};
struct Resize_viewport {
  double w = 0;
  double h = 0;
};
struct Set_viewer_meta {
  Viewer_id id = 0;
  std::string title;
  std::string tag;
};
struct Close_viewer {
  Viewer_id id = 0;
};
}  // namespace Action

// The payload cases are numbered 0..14 in the order after Toggle_overview.
using LayoutAction =
    std::variant<Action::Toggle_overview, Action::Open_viewer, Action::Consume_left,
                 Action::Expel_right, Action::Cycle_width, Action::Drop_viewer, Action::Move_viewer,
                 Action::Set_width, Action::Resize_split, Action::Pan_camera, Action::Confirm_focus,
                 Action::Request_focus, Action::Tick_camera, Action::Resize_viewport,
                 Action::Set_viewer_meta, Action::Close_viewer>;

struct LayoutEffect {
  Node_id node = 0;
  Viewer_id viewer = 0;
  LogicalRect rect;  // x = y = 0, the placed width and height
  friend bool operator==(const LayoutEffect&, const LayoutEffect&) = default;
};

struct Step_result {
  WorkspaceLayout layout;
  std::vector<LayoutEffect> effects;
};

// The camera spring and the focus window.
inline constexpr double camera_omega = 28.0;  // per second, critically damped
inline constexpr double camera_max_dt = 0.05;
inline constexpr double camera_snap_distance = 0.05;
inline constexpr double camera_snap_velocity = 0.5;
inline constexpr std::int64_t focus_window = 500;

std::expected<Step_result, Layout_error> step(const WorkspaceLayout& l, const LayoutAction& a);

std::vector<LayoutEffect> layout_effects_for_track(const WorkspaceLayout& l, std::size_t c);
std::vector<LayoutEffect> all_layout_effects(const WorkspaceLayout& l);

}  // namespace mox_workspace::Layout
