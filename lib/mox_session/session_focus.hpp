#pragma once
// Where keyboard input goes, and which line or body a drawn text region belongs to: one type for
// both, so a click on a region hands its owner straight to the focus.

#include <variant>

#include "mox_workspace/layout.hpp"

namespace Session_state {

struct RootTag {
  friend bool operator==(RootTag, RootTag) = default;
};
struct TagOf {
  mox_workspace::Viewer_id id = 0;
  friend bool operator==(TagOf, TagOf) = default;
};
struct BodyOf {
  mox_workspace::Viewer_id id = 0;
  friend bool operator==(BodyOf, BodyOf) = default;
};
using KeyFocus = std::variant<RootTag, TagOf, BodyOf>;

}  // namespace Session_state
