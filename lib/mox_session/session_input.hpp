#pragma once
// Window input: the per-frame event pump, the keyboard (caret motions, edits, shortcuts), the mouse
// (sweeps, chords, clicks on boxes, drags of panels, dividers, scrollbar thumbs and D2 diagrams) and
// the wheel. Hit tests run against the lists the renderer drew for the previous frame, which it
// leaves in `Input_state`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mox_session/session_layout.hpp"
#include "mox_session/session_state.hpp"
#include "mox_workspace/sweep.hpp"

namespace Session_input {

using Session_layout::HitRegion;
using Session_state::Pane;
using Session_state::SessionState;
using Session_state::Viewer_id;
using Session_theme::FontScale;
namespace Layout = mox_workspace::Layout;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

struct Scrollbar_hit {
  Viewer_id panel = 0;
  Session_state::TextBuffer* body = nullptr;
  Rect rect;
  int thumb_top = 0, thumb_h = 0;
  int visible_lines = 1;
};

struct Drag_payload {
  Viewer_id panel = 0;
  std::string label;
};
struct Box_hit {
  Rect rect;
  std::optional<Drag_payload> drag;
  std::function<void(int effective_button)> on_click;
};

struct Column_divider {
  Viewer_id column = 0;
  Rect rect;
  double width = 0;
};
struct Row_divider {
  Viewer_id upper = 0, lower = 0;
  Rect rect;
  double split = 0, total = 0;
};
using Divider_hit = std::variant<Column_divider, Row_divider>;

struct D2_resizer_hit {
  Viewer_id panel = 0;
  Session_state::D2_view* view = nullptr;
  Rect rect;
};
struct D2_viewport_hit {
  Viewer_id panel = 0;
  Session_state::D2_view* view = nullptr;
  int x = 0, y = 0, w = 0, h = 0;
  int visible_top = 0, visible_bottom = 0;
  bool fill = false;
};

// What the renderer's drop preview gives for a dragged panel at a point.
struct Drop_preview {
  Viewer_id target = 0;
  Layout::DropZone zone = Layout::DropZone::Before;
  std::string label;
};

namespace drag {
struct Box_drag {
  Viewer_id panel = 0;
  std::string label;
  int start_x = 0, start_y = 0, cur_x = 0, cur_y = 0;
  bool moved = false;
  std::function<void(int)> on_click;
  int button = 1;
};
struct Column_width {
  Viewer_id column = 0;
  int start_x = 0;
  double start_width = 0;
};
struct Row_split {
  Viewer_id upper = 0, lower = 0;
  int start_y = 0;
  double start_split = 0, total = 0, last = 0;
};
struct Scroll_thumb {
  Viewer_id panel = 0;
  Session_state::TextBuffer* body = nullptr;
  int track_top = 0, track_h = 0, thumb_h = 0, grab = 0;
};
struct D2_pan {
  Session_state::D2_view* view = nullptr;
  int start_x = 0, start_y = 0;
  double pan_x = 0, pan_y = 0;
};
struct D2_height {
  Viewer_id panel = 0;
  Session_state::D2_view* view = nullptr;
  int start_y = 0, start_h = 0;
};
}  // namespace drag
using DragState = std::variant<drag::Box_drag, drag::Column_width, drag::Row_split, drag::Scroll_thumb,
                               drag::D2_pan, drag::D2_height>;

// The input side of the session: the hit lists of the last drawn frame and the gesture in progress.
struct Input_state {
  std::vector<HitRegion> hit_regions;
  std::vector<Scrollbar_hit> scrollbars;
  std::vector<Box_hit> boxes;
  std::vector<Box_hit> overlay_boxes;
  std::vector<Divider_hit> dividers;
  std::vector<D2_resizer_hit> d2_resizers;
  std::vector<D2_viewport_hit> d2_viewports;
  // The open drop-down and the panel it belongs to.
  std::optional<Viewer_id> open_overlay;
  std::function<std::optional<Drop_preview>(SessionState&, Viewer_id, int x, int y)> drop_preview;
  // D2 zoom about a point (x, y, w, h of the viewport, view, factor, pointer x, y); the renderer's.
  std::function<void(const D2_viewport_hit&, double factor, int px, int py)> d2_zoom_at;

  mox_workspace::Sweep sweep;
  std::optional<HitRegion> sweep_region;
  std::optional<DragState> panel_drag;
  FontScale fs{};
  int win_w = 0, win_h = 0;
  double zoom = 1.0;
};

void drain_events(SessionState& st, Input_state& in, int width, int height, const FontScale& fs, double zoom);

// Takes over the hit lists the frame renderer left in the session (drawn last = first here, so the
// topmost entry is found first). Diagram records stay with the renderer's own view type.
void adopt_frame_records(SessionState& st, Input_state& in);

void edit_focused_buf(SessionState& st, Input_state& in, Session_state::TextBuffer* buffer,
                      std::optional<std::pair<Viewer_id, Pane*>> pane, bool is_tag,
                      const std::function<void(Session_state::TextBuffer&)>& edit);
std::optional<Mox_native_core::Shm_chan::Chan*> focused_shm_chan(SessionState& st);
void ensure_region_caret_visible(SessionState& st, Input_state& in, const HitRegion& r);
void ensure_focus_caret_visible(SessionState& st, Input_state& in);
void move_active_panel(SessionState& st, std::optional<Viewer_id> panel, Layout::Direction dir);

int effective_button(int button, int mods);
int special_key_code(Mox_native::SpecialKey key);
void push_shm(Mox_native_core::Shm_chan::Chan& ch, int kind, int code = 0, int x = 0, int y = 0, int dx = 0,
              int dy = 0, int buttons = 0, int mods = 0);
using Session_state::close_pane_shm;

bool dismiss_open_overlay(SessionState& st, Input_state& in);
void pan_by_wheel(SessionState& st, int dx, int dy);
const HitRegion* find_region(const Input_state& in, int x, int y);

// Appends a prompt word ("Open ", "Look ") to a tag text.
std::string prompt_text(std::string_view tag, std::string_view word);

}  // namespace Session_input
