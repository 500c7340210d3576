#pragma once
// Canvases in a panel: the size at which a canvas is shown, the drawing of its primitives through the
// window, its hit boxes handed to the caller, the overlay layers (open dropdowns) handed to the frame
// renderer, and the live widgets with their per-widget animation state.
//
// Canvases come from programs and remote nodes, so every coordinate, size, count and byte length in
// them is bounded here before anything reaches the window (see Canvas_limits).

#include "mox_workspace/layout.hpp"
#include "mox_session/session_theme.hpp"
#include "mox_session/session_win.hpp"
#include "mox_workspace/canvas.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Session_canvas {

using Mox_native::FontSlot;
using mox_workspace::Viewer_id;
using Mox_session::Win;
using mox_workspace::Canvas;
using mox_workspace::CanvasPrim;
using mox_workspace::CanvasTextStyle;
using mox_workspace::Colour;
using mox_workspace::HitboxKind;

// Bounds on what a canvas from outside may make the painter do.
struct Canvas_limits {
  // Primitives handled per list (a canvas's base list or one overlay group); the rest is not drawn.
  static constexpr std::size_t max_prims = 100'000;
  // Overlay groups handed on per canvas; later ones are dropped.
  static constexpr std::size_t max_overlay_groups = 64;
  // Texts and labels are cut to this many bytes, at a character boundary, before they are measured.
  static constexpr std::size_t max_text_bytes = 4096;
  // Widget keys are cut to this many bytes.
  static constexpr std::size_t max_key_bytes = 256;
  // A hit box with a longer payload is not registered (a command is never cut).
  static constexpr std::size_t max_payload_bytes = 65'536;
  // Pixel blocks: each source side 1..max_source_side, and at least sw × sh × 4 bytes.
  static constexpr int max_source_side = 16'384;
  // Mapped coordinates and sizes stay within ±coord_limit logical pixels, so that sums of two of them
  // and their physical-pixel values stay inside int.
  static constexpr int coord_limit = 1 << 24;
  // Line widths outside 0..max_line_width are clamped; a width that is not a number is not drawn.
  static constexpr double max_line_width = 256.0;
};

// x, y, w, h in window pixels.
struct Rect_i {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect_i&) const = default;
};

// rx <= x < rx + rw and ry <= y < ry + rh.
bool point_in_rect(int x, int y, Rect_i r);

// Moves current towards target by step without passing it.
double step_linear(double current, double target, double step);

FontSlot desktop_font_of_canvas(CanvasTextStyle style);

// The animation record of one widget.
struct WidgetAnim {
  double hover = 0.0;  // 0..1
  double press = 0.0;  // 0..1
  double pulse = 0.0;  // set to 1 by a click, decays to 0
  double state = 0.0;  // dd-trig open, toggle and checkbox on: 0..1
  bool state_set = false;
  double smooth_a = 0.0;  // tab-bar indicator x; progress displayed fraction
  double smooth_b = 0.0;  // tab-bar indicator width
  bool smooth_set = false;
  Rect_i rect;        // window rectangle of the last draw
  int64_t seen = 0;   // frame of the last lookup
};

// The session's widget animation table, keyed by (panel, canvas slot, widget key).
class Widget_anims {
 public:
  // Finds or creates the record and marks it seen in this frame.
  WidgetAnim& get(Viewer_id panel, int slot, std::string_view key, int64_t frame);
  const WidgetAnim* find(Viewer_id panel, int slot, std::string_view key) const;

  // A click at (x, y) in a panel restarts the pulse of every widget of that panel drawn in this or
  // the previous frame whose rectangle holds the point.
  void click_pulse(Viewer_id panel, int x, int y, int64_t frame);

  // Called once a frame has been drawn: a record not looked up in this frame or the one before
  // belongs to a widget or canvas that is gone (or out of view, where it shows nothing), so it is
  // dropped. A widget that comes back starts from its first-sight state, as a new one does.
  void prune(int64_t frame) { drop_unseen(frame, 1); }
  // Drops every record not looked up in the last max_age frames.
  void drop_unseen(int64_t frame, int64_t max_age);
  void clear() { table_.clear(); }

  // Whether some record satisfies pred.
  template <class Pred>
  bool any(Pred pred) const {
    for (const auto& [key, anim] : table_)
      if (pred(anim)) return true;
    return false;
  }

  std::size_t size() const { return table_.size(); }

 private:
  struct Key {
    Viewer_id panel;
    int slot;
    std::string key;
    bool operator==(const Key&) const = default;
  };
  struct Key_view {
    Viewer_id panel;
    int slot;
    std::string_view key;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return mix(k.panel, k.slot, k.key); }
    std::size_t operator()(const Key_view& k) const { return mix(k.panel, k.slot, k.key); }
    static std::size_t mix(Viewer_id panel, int slot, std::string_view key);
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const { return a == b; }
    bool operator()(const Key_view& a, const Key& b) const {
      return a.panel == b.panel && a.slot == b.slot && a.key == b.key;
    }
    bool operator()(const Key& a, const Key_view& b) const { return (*this)(b, a); }
  };
  std::unordered_map<Key, WidgetAnim, Hash, Eq> table_;
};

// The widget environment of one canvas (or one overlay group) for one frame.
struct UiEnv {
  Viewer_id panel;   // first part of every widget key
  int slot = 0;      // the canvas's place in its panel, second key part
  double dt = 0.0;   // seconds since the previous frame
  int64_t frame = 0;
  int mouse_x = 0, mouse_y = 0;
  bool button = false;             // primary button held
  std::vector<Rect_i> occluders;   // rectangles above the canvas: no widget is hovered under them
  bool ignore_occluders = false;
  double alpha = 1.0;              // colour alpha factor of the widget painter
  std::function<void(int y, int h)> on_item_hover;  // given the y and height of a hovered dropdown item
  Widget_anims* animations = nullptr;               // the session's table; required
};

// Finds or creates the record of a widget key under the environment's panel and slot.
WidgetAnim& get_widget_anim(UiEnv& env, std::string_view key);

// The mapping of one canvas (or overlay group) into the window.
struct Mapping {
  int ox = 0, oy = 0;
  double sx = 1.0, sy = 1.0;
  int map_x(int x) const;
  int map_y(int y) const;
  int map_w(int w) const;  // at least 1
  int map_h(int h) const;  // at least 1
};

struct Render_dims {
  int w = 0, h = 0;
  double sx = 1.0, sy = 1.0;
  bool operator==(const Render_dims&) const = default;
};

// The size at which a canvas is drawn in a column avail_w pixels wide: ids from 1000 are fitted to
// their aspect ratio (never enlarged), lower ids stretched to the width.
Render_dims canvas_render_dims(const Canvas& canvas, int avail_w);

// An overlay layer: the Ui_fx primitive that opened it and its primitives in order.
struct Overlay_group {
  mox_workspace::canvas::Ui_fx opening;
  std::vector<CanvasPrim> prims;
  bool operator==(const Overlay_group&) const = default;
};

// A canvas's primitives with the overlay layers taken out. The base list points into the canvas;
// the groups own copies, since the frame renderer keeps them across frames.
struct Canvas_split {
  std::vector<const CanvasPrim*> base;
  std::vector<Overlay_group> groups;
};
Canvas_split split_canvas_overlays(std::span<const CanvasPrim> prims);

// Registers a hit box, already clipped to the visible band. An Exec box's payload is a command: the
// callback only records it, and a click on it later runs through the session's tag-word command path.
using Hit_cb = std::function<void(int x, int y, int w, int h, HitboxKind kind, const std::string& payload)>;
// Receives each overlay group with the mapping of the canvas that holds it.
using Overlay_sink = std::function<void(int ox, int oy, double sx, double sy, const Overlay_group& group)>;

// Draws a canvas with its top-left corner at (x, y) in a column avail_w wide, visible between
// clip_top and clip_bottom. Empty callbacks and a null ui_env mean none: without a widget
// environment, widgets are not drawn and their plain fallbacks are.
void draw_canvas(const Hit_cb& hit_cb, const Overlay_sink& overlay_sink, UiEnv* ui_env, Win win,
                 const Session_theme::Palette& palette, int x, int y, int avail_w, int clip_top, int clip_bottom,
                 const Canvas& canvas);

// The hit-box clip: left, right, top, bottom, right and bottom exclusive.
struct Hit_clip {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// Draws a primitive list under one mapping.
void render_canvas_ops(const Hit_cb& hit_cb, UiEnv* ui_env, Win win, const Mapping& m, Hit_clip clip, double alpha,
                       std::span<const CanvasPrim> prims);
void render_canvas_ops(const Hit_cb& hit_cb, UiEnv* ui_env, Win win, const Mapping& m, Hit_clip clip, double alpha,
                       std::span<const CanvasPrim* const> prims);

// Paints one Ui_fx primitive as a live widget; text_scale is the canvas's sy. Unknown roles draw
// nothing but keep their animation record.
void draw_ui_fx(Win win, UiEnv& env, const Mapping& m, double text_scale, const mox_workspace::canvas::Ui_fx& fx);

// Cuts text to at most max_bytes without splitting a UTF-8 character.
std::string_view cap_text(std::string_view text, std::size_t max_bytes = Canvas_limits::max_text_bytes);

}  // namespace Session_canvas
