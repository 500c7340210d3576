/*
 * Draws a canvas, a list of primitives in its own coordinates, into the window. draw_canvas works
 * out the drawn size, splits the primitives into a base picture and overlay groups, paints the
 * base through a Mapping and hands the groups to the caller's sink. The Painter visitor draws one
 * primitive at a time and reports hit boxes, cut to the visible part, through a callback.
 * Widget_anims keeps animation state between frames under panel, slot and key; entries are stamped
 * with the frame that used them, so that old ones can be dropped.
 */
#include "mox_session/session_canvas.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <type_traits>
#include <variant>

namespace Session_canvas {

namespace cv = mox_workspace::canvas;

namespace {

constexpr int fitted_id_min = 1000;  // canvases from this id on keep their aspect ratio
constexpr int min_render_w = 60;
constexpr int min_render_h = 32;
constexpr double text_rescale_below = 0.92;  // text keeps its size down to this scale
constexpr int min_scaled_text_px = 9;

constexpr std::string_view role_fb_begin = "fb-begin";
constexpr std::string_view role_fb_end = "fb-end";
constexpr std::string_view role_overlay_begin = "overlay-begin";
constexpr std::string_view role_overlay_end = "overlay-end";
constexpr std::string_view payload_dd_close = "@ui:dd-close";

// The opening primitive given to a dropdown drawn without overlay markers: the shape of a toolkit
// overlay, whose flags are the item height and aux the y of the element the menu belongs to.
constexpr int legacy_item_h = 32;
constexpr Colour legacy_bg = Colour(0x262626ffu), legacy_hover = Colour(0x353535ffu),
                 legacy_active = Colour(0x525252ffu), legacy_fg = Colour(0xf4f4f4ffu),
                 legacy_focus = Colour(0x4589ffffu);

// Converting a double outside int's range is undefined behaviour, so the bounds are applied before
// the cast.
int clamp_coord(double v) {
  constexpr double lim = Canvas_limits::coord_limit;
  if (!(v >= -lim)) return -Canvas_limits::coord_limit;  // NaN lands here too
  if (v > lim) return Canvas_limits::coord_limit;
  return int(v);
}

int clamp_side(int v) { return std::clamp(v, cv::min_side, cv::max_side); }

const cv::Ui_fx* as_ui_fx(const CanvasPrim& p) { return std::get_if<cv::Ui_fx>(&p); }

bool is_role(const CanvasPrim& p, std::string_view role) {
  const cv::Ui_fx* fx = as_ui_fx(p);
  return fx && fx->role == role;
}

// The two overloads let render_list take both a list of primitives and a list of pointers to them.
const CanvasPrim& deref(const CanvasPrim& p) { return p; }
const CanvasPrim& deref(const CanvasPrim* p) { return *p; }

// The visitor for std::visit, which needs an overload for each kind of primitive or the code will
// not compile. alpha fades rectangles, lines and text.
struct Painter {
  const Hit_cb& hit_cb;
  UiEnv* env;
  Win win;
  const Mapping& m;
  Hit_clip clip;
  double alpha;

  Colour col(Colour c) const { return Session_theme::scale_alpha_rgba(c, alpha); }

  void operator()(const cv::Rect& r) const {
    win.ops.fill_round_rect(win.h, m.map_x(r.x), m.map_y(r.y), m.map_w(r.w), m.map_h(r.h), r.radius, col(r.fill),
                            col(r.stroke));
  }

  void operator()(const cv::Line& l) const {
    // std::clamp would let a NaN through, since comparisons with it are false.
    if (std::isnan(l.width)) return;
    const float width = float(std::clamp(l.width, 0.0, Canvas_limits::max_line_width));
    win.ops.draw_line_ex(win.h, m.map_x(l.x0), m.map_y(l.y0), m.map_x(l.x1), m.map_y(l.y1), width, col(l.colour));
  }

  void operator()(const cv::Text& t) const {
    // Slight shrinking leaves text at full size for legibility: size 14 stays 14 at scale 0.95,
    // becomes 11 at 0.8 and stops at 9 at 0.5.
    const int size = m.sy >= text_rescale_below ? t.size
                                                : std::max(min_scaled_text_px, int(std::trunc(t.size * m.sy + 0.5)));
    win.ops.draw_text_styled(win.h, desktop_font_of_canvas(t.style), size, m.map_x(t.x), m.map_y(t.y), std::nullopt,
                             col(t.colour), cap_text(t.text));
  }

  void operator()(const cv::Pixels& p) const {
    constexpr int side = Canvas_limits::max_source_side;
    if (p.src_w < 1 || p.src_h < 1 || p.src_w > side || p.src_h > side) return;
    // Both sides are at most 16384, so the product fits.
    if (p.rgba.size() < std::size_t(p.src_w) * std::size_t(p.src_h) * 4) return;
    win.ops.blit_rgba(win.h, m.map_x(p.dst_x), m.map_y(p.dst_y), m.map_w(p.dst_w), m.map_h(p.dst_h), p.src_w,
                      p.src_h, p.rgba);
  }

  void operator()(const cv::Wgpu& s) const {
    // The scene reader checks the buffer itself; what it cannot draw it reports and leaves undrawn.
    win.ops.draw_wgpu_scene(win.h, m.map_x(s.x), m.map_y(s.y), m.map_w(s.w), m.map_h(s.h), s.scene);
  }

  void operator()(const cv::Hitbox& b) const {
    if (!hit_cb || b.payload.size() > Canvas_limits::max_payload_bytes) return;
    const int bx = m.map_x(b.x), by = m.map_y(b.y);
    // Cuts the box to the visible area so that hidden parts take no clicks: with the clip's right
    // edge at 300, a box from 280 to 330 is reported 20 px wide. An empty remainder is not
    // reported.
    const int x1 = std::max(clip.left, bx), y1 = std::max(clip.top, by);
    const int x2 = std::min(clip.right, bx + m.map_w(b.w)), y2 = std::min(clip.bottom, by + m.map_h(b.h));
    if (x2 > x1 && y2 > y1) hit_cb(x1, y1, x2 - x1, y2 - y1, b.kind, b.payload);
  }

  void operator()(const cv::Ui_fx& fx) const {
    if (env && env->animations) draw_ui_fx(win, *env, m, m.sy, fx);
  }
};

template <class List>
void render_list(const Hit_cb& hit_cb, UiEnv* env, Win win, const Mapping& m, Hit_clip clip, double alpha,
                 const List& prims) {
  const Painter paint{hit_cb, env, win, m, clip, alpha};
  // The primitives between the two markers are a plain picture for callers without a UiEnv. With
  // one they are skipped, and a missing end marker skips the rest of the list. Without one they
  // are drawn, and the markers themselves paint nothing.
  bool fallback_skip = false;
  std::size_t n = 0;
  for (const auto& item : prims) {
    // Skipped primitives and markers count towards the limit too.
    if (n++ == Canvas_limits::max_prims) break;
    const CanvasPrim& p = deref(item);
    if (env) {
      if (is_role(p, role_fb_begin)) {
        fallback_skip = true;
        continue;
      }
      if (is_role(p, role_fb_end)) {
        fallback_skip = false;
        continue;
      }
    }
    if (fallback_skip) continue;
    std::visit(paint, p);
  }
}

// The bounding box of an old-style dropdown, over its rectangles and hit boxes only.
std::optional<Overlay_group> legacy_dropdown(std::vector<CanvasPrim> dropdown) {
  // 64-bit, because x + w can exceed an int. The inverted start values leave the width negative
  // when there is no rectangle or hit box, and the check below then returns nothing.
  int64_t x0 = INT_MAX, y0 = INT_MAX, x1 = 0, y1 = 0;
  auto extend = [&](int x, int y, int w, int h) {
    x0 = std::min<int64_t>(x0, x);
    y0 = std::min<int64_t>(y0, y);
    x1 = std::max<int64_t>(x1, int64_t(x) + w);
    y1 = std::max<int64_t>(y1, int64_t(y) + h);
  };
  for (const CanvasPrim& p : dropdown) {
    if (auto* r = std::get_if<cv::Rect>(&p)) extend(r->x, r->y, r->w, r->h);
    if (auto* b = std::get_if<cv::Hitbox>(&p)) extend(b->x, b->y, b->w, b->h);
  }
  const int64_t w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX) return std::nullopt;
  // A menu at y 40 gets aux 8, one item height above its top, held at 0 or more.
  cv::Ui_fx opening{std::string(role_overlay_begin), "legacy-dd", int(x0), int(y0), int(w), int(h), legacy_item_h,
                    int(std::max<int64_t>(0, y0 - legacy_item_h)), legacy_bg, legacy_hover, legacy_active,
                    legacy_fg, legacy_focus, ""};
  return Overlay_group{std::move(opening), std::move(dropdown)};
}

}  // namespace

// Cuts at a UTF-8 character boundary. text[cut] is the first byte left out; while it is a
// continuation byte the cut would split a character, so it moves back. With a limit of 10 and a
// two-byte character at 9 and 10, 9 bytes remain. The result is a view into text.
std::string_view cap_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The right and bottom edges are outside, so neighbouring rectangles do not share a pixel and an
// empty one contains nothing. The sums are 64-bit to avoid overflow.
bool point_in_rect(int x, int y, Rect_i r) {
  return r.x <= x && int64_t(x) < int64_t(r.x) + r.w && r.y <= y && int64_t(y) < int64_t(r.y) + r.h;
}

// Stops at the target instead of passing it: from 0.9 towards 1.0 with step 0.2 gives 1.0. The
// step must not be negative.
double step_linear(double current, double target, double step) {
  if (target > current) return std::min(current + step, target);
  if (target < current) return std::max(current - step, target);
  return target;
}

FontSlot desktop_font_of_canvas(CanvasTextStyle style) {
  switch (style) {
    case CanvasTextStyle::Mono: return FontSlot::MONO;
    case CanvasTextStyle::Mono_bold: return FontSlot::MONO_BOLD;
    case CanvasTextStyle::Mono_italic: return FontSlot::MONO_ITALIC;
    case CanvasTextStyle::Sans: return FontSlot::SANS;
    case CanvasTextStyle::Sans_bold: return FontSlot::SANS_BOLD;
    case CanvasTextStyle::Sans_italic: return FontSlot::SANS_ITALIC;
    case CanvasTextStyle::Serif: return FontSlot::SERIF;
    case CanvasTextStyle::Serif_bold: return FontSlot::SERIF_BOLD;
    case CanvasTextStyle::Serif_italic: return FontSlot::SERIF_ITALIC;
  }
  return FontSlot::SANS;  // a style byte outside the nine values
}

// Entries are stored under a Key but looked up by a Key_view, so the hash has to depend on the
// same three values for both. The shifts make the order of mixing count.
std::size_t Widget_anims::Hash::mix(Viewer_id panel, int slot, std::string_view key) {
  std::size_t h = std::hash<std::string_view>{}(key);
  h ^= std::hash<int64_t>{}(int64_t(panel)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<int>{}(slot) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

WidgetAnim& Widget_anims::get(Viewer_id panel, int slot, std::string_view key, int64_t frame) {
  // Cut exactly as in find, or an overlong key would be stored under one name and sought under
  // another.
  key = cap_text(key, Canvas_limits::max_key_bytes);
  // Searching by view builds no string; one is made only for a new entry.
  auto it = table_.find(Key_view{panel, slot, key});
  if (it == table_.end()) {
    WidgetAnim fresh;
    it = table_.emplace(Key{panel, slot, std::string(key)}, fresh).first;
  }
  // The stamp keeps the entry from drop_unseen, which may erase it and so end the returned
  // reference.
  it->second.seen = frame;
  return it->second;
}

// Does not stamp the entry, so a mere look does not keep it alive.
const WidgetAnim* Widget_anims::find(Viewer_id panel, int slot, std::string_view key) const {
  auto it = table_.find(Key_view{panel, slot, cap_text(key, Canvas_limits::max_key_bytes)});
  return it == table_.end() ? nullptr : &it->second;
}

void Widget_anims::click_pulse(Viewer_id panel, int x, int y, int64_t frame) {
  // Limited to widgets used in this frame or the one before, because older entries still hold the
  // rectangle of something no longer shown. Overlapping widgets all get the pulse.
  for (auto& [key, anim] : table_)
    if (key.panel == panel && anim.seen >= frame - 1 && point_in_rect(x, y, anim.rect)) anim.pulse = 1.0;
}

void Widget_anims::drop_unseen(int64_t frame, int64_t max_age) {
  // With max_age 10 at frame 100, an entry last seen at 90 stays and one from 89 goes.
  std::erase_if(table_, [=](const auto& entry) { return frame - entry.second.seen > max_age; });
}

// env.animations must be set; Painter checks it before it draws an effect.
WidgetAnim& get_widget_anim(UiEnv& env, std::string_view key) {
  return env.animations->get(env.panel, env.slot, key, env.frame);
}

int Mapping::map_x(int x) const { return clamp_coord(ox + std::trunc(x * sx + 0.5)); }
int Mapping::map_y(int y) const { return clamp_coord(oy + std::trunc(y * sy + 0.5)); }
// At least 1 px, so that a thin shape does not vanish: width 1 at scale 0.3 rounds to 0 and
// becomes 1.
int Mapping::map_w(int w) const { return std::max(1, clamp_coord(std::trunc(w * sx + 0.5))); }
int Mapping::map_h(int h) const { return std::max(1, clamp_coord(std::trunc(h * sy + 0.5))); }

Render_dims canvas_render_dims(const Canvas& canvas, int avail_w) {
  const int w = clamp_side(canvas.width), h = clamp_side(canvas.height);
  // Shrinks to the available width but is not enlarged past its own: 800 by 600 becomes 400 by 300
  // with 400 px available and stays 800 by 600 with 1000.
  if (canvas.id >= fitted_id_min) {
    const int wf = std::max(min_render_w, w);
    const int render_w = std::max(min_render_w, std::min(avail_w, wf));
    const double s = double(render_w) / wf;
    return {render_w, std::max(min_render_h, int(std::trunc(h * s + 0.5))), s, s};
  }
  // Other canvases are stretched or squeezed in width alone: 800 by 600 with 400 px available
  // becomes 400 by 600, with scales 0.5 and 1.
  const int render_w = std::max(min_render_w, avail_w);
  return {render_w, h, double(render_w) / w, 1.0};
}

// base holds pointers into prims, which therefore has to outlive the result; overlay groups hold
// copies.
Canvas_split split_canvas_overlays(std::span<const CanvasPrim> prims) {
  Canvas_split out;
  std::optional<Overlay_group> open;
  bool dropdown = false;
  std::vector<CanvasPrim> dropdown_prims;
  auto close = [&] {
    // A group past the limit is dropped whole, and its primitives do not fall back into the base
    // picture.
    if (out.groups.size() < Canvas_limits::max_overlay_groups) out.groups.push_back(std::move(*open));
    open.reset();
  };
  for (const CanvasPrim& p : prims.first(std::min(prims.size(), Canvas_limits::max_prims))) {
    // Until its end marker an open group takes whatever comes, even another begin marker or the
    // dropdown's closing hit box.
    if (open) {
      if (is_role(p, role_overlay_end))
        close();
      else
        open->prims.push_back(p);
      continue;
    }
    if (const cv::Ui_fx* fx = as_ui_fx(p); fx && fx->role == role_overlay_begin) {
      open = Overlay_group{*fx, {}};
    } else if (auto* b = std::get_if<cv::Hitbox>(&p); b && b->payload == payload_dd_close) {
      // This hit box starts an unmarked dropdown: it is left out itself, and later primitives
      // outside marked overlays belong to the menu.
      dropdown = true;
    } else if (dropdown) {
      dropdown_prims.push_back(p);
    } else {
      out.base.push_back(&p);
    }
  }
  // A group without an end marker keeps what it has gathered.
  if (open) close();
  if (!dropdown_prims.empty() && out.groups.size() < Canvas_limits::max_overlay_groups)
    if (auto legacy = legacy_dropdown(std::move(dropdown_prims))) out.groups.push_back(std::move(*legacy));
  return out;
}

void render_canvas_ops(const Hit_cb& hit_cb, UiEnv* ui_env, Win win, const Mapping& m, Hit_clip clip, double alpha,
                       std::span<const CanvasPrim> prims) {
  render_list(hit_cb, ui_env, win, m, clip, alpha, prims);
}

void render_canvas_ops(const Hit_cb& hit_cb, UiEnv* ui_env, Win win, const Mapping& m, Hit_clip clip, double alpha,
                       std::span<const CanvasPrim* const> prims) {
  render_list(hit_cb, ui_env, win, m, clip, alpha, prims);
}

void draw_canvas(const Hit_cb& hit_cb, const Overlay_sink& overlay_sink, UiEnv* ui_env, Win win,
                 const Session_theme::Palette& palette, int x, int y, int avail_w, int clip_top, int clip_bottom,
                 const Canvas& canvas) {
  const Render_dims d = canvas_render_dims(canvas, avail_w);
  Canvas_split split = split_canvas_overlays(canvas.prims);
  const int top = std::max(clip_top, y);
  const int bottom = int(std::min<int64_t>(clip_bottom, int64_t(y) + d.h));
  if (bottom > top) {
    // The clip stays set for the caller to replace.
    win.ops.set_clip(win.h, x, top, d.w, bottom - top);
    // The low byte is the alpha; a fully transparent background gets no border either.
    if ((uint32_t(canvas.bg) & 0xff) != 0)
      win.ops.fill_round_rect(win.h, x, y, d.w, d.h, 0, canvas.bg, palette[Session_theme::Token::rule_hairline]);
    const Mapping m{x, y, d.sx, d.sy};
    const Hit_clip clip{x, int(std::min<int64_t>(INT_MAX, int64_t(x) + d.w)), top, bottom};
    render_canvas_ops(hit_cb, ui_env, win, m, clip, 1.0, std::span<const CanvasPrim* const>(split.base));
  }
  // Runs even when the canvas itself is scrolled out of view, as a menu can reach beyond it. The
  // sink gets the origin and scales it needs to place the group.
  if (overlay_sink)
    for (const Overlay_group& g : split.groups) overlay_sink(x, y, d.sx, d.sy, g);
}

}  // namespace Session_canvas
