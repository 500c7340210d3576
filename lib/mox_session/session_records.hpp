#pragma once
// What a drawn frame leaves behind for the input handling: click boxes, text regions, visible
// panels, scrollbars, dividers, diagram viewports and grips, open-dropdown rectangles and the host
// tooltip. The per-frame lists are emptied when a frame starts and refilled while it is drawn, so
// between two frames they describe exactly what the last frame showed and input tests exactly that.
// Dropdown overlays, hover values and widget animations carry over from frame to frame.
//
// Lists are kept in drawing order; the entry drawn last is on top, so hit tests search from the back.

#include "mox_workspace/layout.hpp"
#include "mox_session/session_canvas.hpp"
#include "mox_workspace/d2_diagram.hpp"
#include "mox_workspace/text_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// Records of the modules that draw into these lists: only held here, by reference.
namespace Session_layout {
struct VisualLine;
}
namespace Session_state {
struct Pane;
}
namespace Session_d2 {
struct D2View;
}

namespace Session_render {

using mox_workspace::Viewer_id;
using TextBuffer = mox_workspace::Kesti_text::TextBuffer;

// The placed viewer's id and title: set on panel header boxes and overview miniatures, where a
// left press starts dragging that panel.
struct Viewer_ref {
  Viewer_id id;
  std::string title;
  bool operator==(const Viewer_ref&) const = default;
};

struct ClickBox {
  int x = 0, y = 0, w = 0, h = 0;
  std::optional<Viewer_ref> viewer_ref;
  std::function<void(int button)> action;  // called later by the input handling with button 1, 2 or 3
};

// x <= px < x + w and y <= py < y + h.
bool inside(int px, int py, int x, int y, int w, int h);

struct Root_tag {
  bool operator==(const Root_tag&) const = default;
};
struct Tag {
  Viewer_id panel;
  bool operator==(const Tag&) const = default;
};
struct Body {
  Viewer_id panel;
  bool operator==(const Body&) const = default;
};
using RegionOwner = std::variant<Root_tag, Tag, Body>;

// One record layout for the root tag line, panel tag lines and panel bodies.
struct TextRegion {
  RegionOwner owner;
  std::shared_ptr<TextBuffer> buffer;  // compared by identity
  std::shared_ptr<int> hscroll;        // horizontal scroll in px, kept within [0, max_scroll] by the layout
  int max_scroll = 0;
  int x = 0, y = 0, w = 0, h = 0;
  int text_x = 0;  // left edge of the text
  std::shared_ptr<const std::vector<Session_layout::VisualLine>> lines;
};

struct OverlayBox {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const OverlayBox&) const = default;
};

struct Tooltip {
  int x = 0, y = 0;
  std::string title, detail;
  bool remote = false;
  bool operator==(const Tooltip&) const = default;
};

struct VisiblePanel {
  Viewer_id id;
  int x = 0, y = 0, w = 0, h = 0;          // on screen
  double strip_x = 0, strip_w = 0, height = 0;  // the viewer's own
};

struct ScrollbarRec {
  Viewer_id id;
  std::shared_ptr<TextBuffer> body;
  int x = 0, y = 0, w = 12, h = 0;
  int thumb_y = 0, thumb_h = 0;
  int visible_lines = 0;
};

struct Column_divider {
  Viewer_id id;
  int x = 0, y = 0, w = 0, h = 0;  // handle
  double strip_w = 0;
};
struct Row_divider {
  Viewer_id upper, lower;
  int x = 0, y = 0, w = 0, h = 0;  // handle
  double upper_h = 0, both_h = 0;
};
using Divider = std::variant<Column_divider, Row_divider>;

// Which divider of a panel a hover value belongs to.
struct Column_divider_id {
  Viewer_id id;
  bool operator==(const Column_divider_id&) const = default;
};
struct Row_divider_id {
  Viewer_id id;
  bool operator==(const Row_divider_id&) const = default;
};
using Divider_id = std::variant<Column_divider_id, Row_divider_id>;

// The divider whose narrow zone the pointer was last in, and when (wall-clock seconds).
struct Sticky_hover {
  Divider_id id;
  double time = 0.0;
};
// A divider stays hovered for this long after the pointer left its narrow zone.
inline constexpr double sticky_hover_s = 0.22;

struct D2Viewport {
  Viewer_id panel;
  int cell_index = 0;
  std::shared_ptr<Session_d2::D2View> view;
  std::shared_ptr<const D2_diagram::D2Scene> scene;
  int x = 0, y = 0, w = 0, h = 0;
  int visible_top = 0, visible_bottom = 0;
  bool in_popout = false;
};

struct D2Resizer {
  Viewer_id panel;
  std::shared_ptr<Session_d2::D2View> view;
  int x = 0, y = 0, w = 0, h = 0;
};

// Where the canvas that drew an overlay group put it.
struct Placement {
  int ox = 0, oy = 0;
  double sx = 1.0, sy = 1.0;
  bool operator==(const Placement&) const = default;
};

// One dropdown overlay, kept across frames while it is registered and while it fades out.
struct OverlayEntry {
  Viewer_id panel;
  std::shared_ptr<Session_state::Pane> pane;
  Placement placement;
  Session_canvas::Overlay_group group;
  double t = 0.0;     // fade 0..1
  int64_t seen = 0;   // frame that last registered the group
  double focus_y = 0.0;
  bool focus_set = false;
};

// Key of the overlay table: (panel id, canvas slot, the opening primitive's key, "dd" without one).
struct Overlay_key {
  int64_t panel = 0;
  int slot = 0;
  std::string key;
  bool operator==(const Overlay_key&) const = default;
};
struct Overlay_key_hash {
  std::size_t operator()(const Overlay_key& k) const;
};
using Overlay_table = std::unordered_map<Overlay_key, OverlayEntry, Overlay_key_hash>;

// Registers a group for this frame: a new key starts faded out with no focus bar; a known one gets
// the new placement and group and is marked seen, keeping its fade and focus bar.
void register_overlay(Overlay_table& table, Viewer_id panel, int slot, std::shared_ptr<Session_state::Pane> pane,
                      Placement placement, const Session_canvas::Overlay_group& group, int64_t frame);

// Hover values of dividers and scrollbars, by string id.
using Hover_anims = std::unordered_map<std::string, double>;

// Advances the hover value of id by one frame (85 ms to fade in, 140 ms to fade out) and returns it
// eased. A value that has faded out is removed.
double step_hover_anim(Hover_anims& table, double frame_dt, const std::string& id, bool hovered);

// What a click asks the session to run. Clicks on tag words and on canvas hit boxes produce the same
// requests and the session runs them through its one command path; nothing here runs anything.
struct Exec_request {
  std::optional<Viewer_id> panel;  // none: the root tag line
  std::string word;
  std::optional<std::string> arg;
  bool operator==(const Exec_request&) const = default;
};
struct Plumb_request {
  std::optional<Viewer_id> panel;
  std::string token;
  bool operator==(const Plumb_request&) const = default;
};
using Click_request = std::variant<Exec_request, Plumb_request>;

// The request of a click with a button on a canvas hit box of a panel: an Exec box runs its payload
// as the panel's command word for buttons 1 and 2, a Plumb box plumbs it for buttons 1 and 3.
std::optional<Click_request> canvas_hit_request(Viewer_id panel, mox_workspace::HitboxKind kind,
                                                std::string_view payload, int button);

// The frame's records, as the session state holds them.
struct Frame_records {
  // Emptied by begin_frame, refilled while the frame is drawn.
  std::vector<TextRegion> text_regions;
  std::vector<ScrollbarRec> scrollbars;
  std::vector<ClickBox> click_boxes;
  std::vector<ClickBox> overlay_click_boxes;
  std::vector<VisiblePanel> visible_panels;
  std::vector<Divider> dividers;
  std::vector<D2Viewport> d2_viewports;
  std::vector<D2Resizer> d2_resizers;
  // Replaced once per frame by end_frame.
  std::vector<OverlayBox> overlay_boxes;
  std::optional<Viewer_id> open_dropdown_panel;
  // Carried over.
  Overlay_table overlays;
  Hover_anims hover_anims;
  std::optional<Sticky_hover> sticky_hover;
  Session_canvas::Widget_anims widget_anims;

  void begin_frame();
  // After the frame is drawn: stores the open dropdowns' rectangles and panel, and drops the widget
  // animations of widgets this frame no longer drew.
  void end_frame(int64_t frame_counter, std::vector<OverlayBox> dropdown_boxes,
                 std::optional<Viewer_id> dropdown_panel);
};

// The topmost entry under a point (the one drawn last), or null.
const ClickBox* click_box_at(const std::vector<ClickBox>& boxes, int px, int py);
const TextRegion* text_region_at(const std::vector<TextRegion>& regions, int px, int py);
const ScrollbarRec* scrollbar_at(const std::vector<ScrollbarRec>& bars, int px, int py);
const Divider* divider_at(const std::vector<Divider>& dividers, int px, int py);
bool in_overlay_box(const std::vector<OverlayBox>& boxes, int px, int py);
// A resize grip under a point; a viewport whose visible part (x .. x + w, visible_top .. visible_bottom)
// holds it.
const D2Resizer* d2_resizer_at(const std::vector<D2Resizer>& grips, int px, int py);
const D2Viewport* d2_viewport_at(const std::vector<D2Viewport>& viewports, int px, int py);

// Whether the pointer left the divider's narrow zone no more than sticky_hover_s ago.
bool is_sticky_id(const Frame_records& f, const Divider_id& id, double now);

}  // namespace Session_render
