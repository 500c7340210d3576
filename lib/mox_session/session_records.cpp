/*
 * Holds what a drawn frame recorded and answers which entry lies under a point. A frame runs
 * between `begin_frame`, which empties the drawn lists, and `end_frame`, which stores the open
 * dropdowns. The `_at` lookups share one search from the back of a list, so they depend on callers
 * appending in drawing order. Overlays and hover values live in tables that outlast the frame;
 * they are found by key and advanced once per frame.
 */
#include "mox_session/session_records.hpp"

#include <algorithm>
#include <tuple>

namespace Session_render {

namespace {

// Rates are reciprocals of seconds, so `frame_dt * rate` is the share of the fade one frame
// covers: 17 ms fading in gives 0.2.
constexpr double hover_in_rate = 1 / 0.085;
constexpr double hover_out_rate = 1 / 0.14;
constexpr double hover_gone = 0.002;  // a value this low that is not hovered is forgotten

// The pointer refers into the vector itself, so it is good only until that list is next appended
// to or cleared.
template <class T, class Rect_of>
const T* topmost(const std::vector<T>& list, int px, int py, Rect_of rect_of) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto [x, y, w, h] = rect_of(*it);
    if (inside(px, py, x, y, w, h)) return &*it;
  }
  return nullptr;
}

template <class T>
std::tuple<int, int, int, int> rect_of(const T& r) {
  return {r.x, r.y, r.w, r.h};
}

}  // namespace

bool inside(int px, int py, int x, int y, int w, int h) {
  // The far edges are summed in 64 bits so that a box near the int limit does not overflow. A zero
  // or negative size holds no point.
  return x <= px && int64_t(px) < int64_t(x) + w && y <= py && int64_t(py) < int64_t(y) + h;
}

std::size_t Overlay_key_hash::operator()(const Overlay_key& k) const {
  std::size_t h = std::hash<std::string>{}(k.key);
  h ^= std::hash<int64_t>{}(k.panel) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<int>{}(k.slot) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

void register_overlay(Overlay_table& table, Viewer_id panel, int slot, std::shared_ptr<Session_state::Pane> pane,
                      Placement placement, const Session_canvas::Overlay_group& group, int64_t frame) {
  // Groups without an opening key in the same panel and slot share the key "dd", and so one entry.
  Overlay_key key{int64_t(panel), slot, group.opening.key.empty() ? std::string("dd") : group.opening.key};
  auto it = table.find(key);
  if (it == table.end()) {
    table.emplace(std::move(key), OverlayEntry{panel, std::move(pane), placement, group, 0.0, frame, 0.0, false});
    return;
  }
  it->second.placement = placement;
  it->second.group = group;
  it->second.seen = frame;
}

double step_hover_anim(Hover_anims& table, double frame_dt, const std::string& id, bool hovered) {
  auto it = table.find(id);
  const double cur = it == table.end() ? 0.0 : it->second;
  const double step = frame_dt * (hovered ? hover_in_rate : hover_out_rate);
  const double next = Session_canvas::step_linear(cur, hovered ? 1.0 : 0.0, step);
  // An id with no entry counts as 0, so erasing a faded value loses nothing. A hovered id is
  // stored even below the threshold, or a fade-in made of tiny steps would never start.
  if (next <= hover_gone && !hovered) {
    if (it != table.end()) table.erase(it);
  } else if (it != table.end()) {
    it->second = next;
  } else {
    table.emplace(id, next);
  }
  return Session_theme::hollin_ease(next);
}

std::optional<Click_request> canvas_hit_request(Viewer_id panel, mox_workspace::HitboxKind kind,
                                                std::string_view payload, int button) {
  if (kind == mox_workspace::HitboxKind::Exec) {
    if (button == 1 || button == 2) return Exec_request{panel, std::string(payload), std::nullopt};
    return std::nullopt;
  }
  if (button == 1 || button == 3) return Plumb_request{panel, std::string(payload)};
  return std::nullopt;
}

void Frame_records::begin_frame() {
  text_regions.clear();
  scrollbars.clear();
  click_boxes.clear();
  overlay_click_boxes.clear();
  visible_panels.clear();
  dividers.clear();
  d2_viewports.clear();
  d2_resizers.clear();
}

void Frame_records::end_frame(int64_t frame_counter, std::vector<OverlayBox> dropdown_boxes,
                              std::optional<Viewer_id> dropdown_panel) {
  // Until this point `overlay_boxes` still holds the previous frame's rectangles, since
  // `begin_frame` leaves it alone.
  overlay_boxes = std::move(dropdown_boxes);
  open_dropdown_panel = dropdown_panel;
  widget_anims.prune(frame_counter);
}

const ClickBox* click_box_at(const std::vector<ClickBox>& boxes, int px, int py) {
  return topmost(boxes, px, py, rect_of<ClickBox>);
}

const TextRegion* text_region_at(const std::vector<TextRegion>& regions, int px, int py) {
  return topmost(regions, px, py, rect_of<TextRegion>);
}

const ScrollbarRec* scrollbar_at(const std::vector<ScrollbarRec>& bars, int px, int py) {
  return topmost(bars, px, py, rect_of<ScrollbarRec>);
}

const Divider* divider_at(const std::vector<Divider>& dividers, int px, int py) {
  return topmost(dividers, px, py, [](const Divider& d) {
    return std::visit([](const auto& v) { return rect_of(v); }, d);
  });
}

bool in_overlay_box(const std::vector<OverlayBox>& boxes, int px, int py) {
  return topmost(boxes, px, py, rect_of<OverlayBox>) != nullptr;
}

const D2Resizer* d2_resizer_at(const std::vector<D2Resizer>& grips, int px, int py) {
  return topmost(grips, px, py, rect_of<D2Resizer>);
}

const D2Viewport* d2_viewport_at(const std::vector<D2Viewport>& viewports, int px, int py) {
  // A viewport scrolled out of sight has a visible height of zero or less and is not hit.
  return topmost(viewports, px, py, [](const D2Viewport& v) {
    return std::tuple{v.x, v.visible_top, v.w, v.visible_bottom - v.visible_top};
  });
}

bool is_sticky_id(const Frame_records& f, const Divider_id& id, double now) {
  // Ids compare by kind as well as viewer, so a panel's column divider does not keep its row
  // divider sticky.
  return f.sticky_hover && f.sticky_hover->id == id && now - f.sticky_hover->time <= sticky_hover_s;
}

}  // namespace Session_render
