/*
 * Applies one action to a layout: step visits the action with a Stepper, whose overload for that
 * type edits a copy and returns it with its effects, or refuses. Overloads that name a viewer look
 * it up first and refuse an unknown id, and those that return effects compute them from the
 * finished copy. Scrolling is split in two: actions set the camera's target_x, and Tick_camera
 * then moves x towards it. Focus is split as well, since Request_focus stamps a serial and time on
 * the entry that Confirm_focus later compares.
 */
#include "mox_workspace/layout_reducer.hpp"

#include "mox_workspace/layout_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mox_workspace::Layout {

namespace {

// Higher than the 80 px floor in resolve_track_width, so a width set by Set_width is not raised
// again there.
constexpr double min_set_width = 180;
constexpr double overview_zoom = 0.25;
constexpr double split_min_row_px = 80;
constexpr double split_min_span = 120;  // floor of the height the drag delta is measured against
// With the height counted as at least 160, the 80 px row minimum is at most half of the column's
// total weight.
constexpr double split_min_height = 160;
// Held in 64 bits so that next can step one past the largest identifier and thereby record that
// none are left.
constexpr std::int64_t max_viewer_id = std::numeric_limits<Viewer_id>::max();

using Result = std::expected<Step_result, Layout_error>;

Result ok(WorkspaceLayout l, std::vector<LayoutEffect> effects = {}) {
  return Step_result{std::move(l), std::move(effects)};
}
Result refuse(Layout_error e) { return std::unexpected(e); }

// Gives -1 when the id is absent. Callers cast the result to an index, so they must first have
// found the id in this very column.
std::ptrdiff_t find(Viewer_id id, const std::vector<ViewerEntry>& entries) {
  auto it = std::ranges::find(entries, id, &ViewerEntry::id);
  return it == entries.end() ? -1 : it - entries.begin();
}

// Does not check that i and j are neighbours, only that both are in range. The empty result for an
// index off either end is what makes a move at the edge leave the order alone.
template <class T>
std::optional<std::vector<T>> swap_adj(std::vector<T> list, std::ptrdiff_t i, std::ptrdiff_t j) {
  const auto n = static_cast<std::ptrdiff_t>(list.size());
  if (i < 0 || j < 0 || i >= n || j >= n) return std::nullopt;
  std::swap(list[static_cast<std::size_t>(i)], list[static_cast<std::size_t>(j)]);
  return list;
}

// The focused viewer's column; a focus on a viewer that is in no column counts as none.
std::optional<std::size_t> focused_track(const WorkspaceLayout& l) {
  if (!l.focused) return std::nullopt;
  return find_track_idx(*l.focused, l.tracks);
}

// The new tracks must be in place before the camera is centered, because the centering measures
// the viewer's position in l. Effects cover all columns, so callers need not work out which ones
// changed.
Result recenter_and_notify(WorkspaceLayout l, Viewer_id id, std::vector<Track> tracks) {
  l.tracks = std::move(tracks);
  l.focused = id;
  l.camera.target_x = center_camera_for_viewer(l, id).target_x;
  auto effects = all_layout_effects(l);
  return ok(std::move(l), std::move(effects));
}

// Applies f to the entry with this id, wherever it is.
template <class F>
std::vector<Track> update_entry(const std::vector<Track>& tracks, Viewer_id id, F f) {
  return map_viewers(
      [&](const ViewerEntry& e) {
        if (e.id != id) return e;
        ViewerEntry changed = e;
        f(changed);
        return changed;
      },
      tracks);
}

struct Stepper {
  const WorkspaceLayout& l;

  Result operator()(const Action::Toggle_overview&) const {
    WorkspaceLayout n = l;
    // Any zoom below 1 counts as the overview, so 0.25 goes to 1 and 1 goes to 0.25.
    n.camera.zoom = n.camera.zoom < 1.0 ? 1.0 : overview_zoom;
    return ok(std::move(n));
  }

  Result operator()(const Action::Open_viewer& a) const {
    // Identifier 4294967295 can still be handed out; next then becomes 4294967296 and the
    // following open is refused.
    if (l.next < 1 || l.next > max_viewer_id) return refuse(Layout_error::Ids_exhausted);
    const auto id = static_cast<Viewer_id>(l.next);
    ViewerEntry entry{id, a.node, a.title, a.tag, 1.0, false, 0, 0};
    WorkspaceLayout n = l;
    std::size_t column = 0;
    // With a focus, the viewer goes below the focused one (stack, where the requested width is
    // unused) or into a new column to its right. Without one, stack is ignored and the column goes
    // to the end.
    if (auto f = focused_track(l)) {
      if (a.stack) {
        auto& viewers = n.tracks[*f].viewers;
        viewers = insert_viewer_rel(*l.focused, true, std::move(entry), std::move(viewers));
        column = *f;
      } else {
        column = *f + 1;
        n.tracks = insert_at(static_cast<std::ptrdiff_t>(column), Track{a.width, {std::move(entry)}},
                             std::move(n.tracks));
      }
    } else {
      n.tracks.push_back(Track{a.width, {std::move(entry)}});
      column = n.tracks.size() - 1;
    }
    n.focused = id;
    n.next = l.next + 1;
    n.camera.target_x = center_camera_for_viewer(n, id).target_x;
    // The other columns keep their sizes, because a column's size depends on the viewport, its own
    // width and its own viewers.
    auto effects = layout_effects_for_track(n, column);
    return ok(std::move(n), std::move(effects));
  }

  // Moves a viewer that is alone in its column to the bottom of the column on its left, whose
  // width then applies. It is refused in the first column or when the viewer shares its column.
  Result operator()(const Action::Consume_left& a) const {
    auto c = find_track_idx(a.id, l.tracks);
    if (!c) return refuse(Layout_error::Unknown_viewer);
    if (*c == 0 || l.tracks[*c].viewers.size() > 1) return refuse(Layout_error::Cannot_consume);
    WorkspaceLayout n = l;
    n.tracks[*c - 1].viewers.push_back(l.tracks[*c].viewers.front());
    // The erased column lies to the right of the receiving one, so index *c - 1 still holds
    // afterwards.
    n.tracks.erase(n.tracks.begin() + static_cast<std::ptrdiff_t>(*c));
    auto effects = layout_effects_for_track(n, *c - 1);
    return ok(std::move(n), std::move(effects));
  }

  Result operator()(const Action::Expel_right& a) const {
    auto c = find_track_idx(a.id, l.tracks);
    if (!c) return refuse(Layout_error::Unknown_viewer);
    if (l.tracks[*c].viewers.size() <= 1) return refuse(Layout_error::Cannot_expel);
    WorkspaceLayout n = l;
    auto& viewers = n.tracks[*c].viewers;
    const auto p = find(a.id, viewers);
    ViewerEntry entry = viewers[static_cast<std::size_t>(p)];
    viewers.erase(viewers.begin() + p);
    // The new column copies the old one's width and the entry keeps its weight. Both columns
    // report effects, since the rows left behind grow as well.
    n.tracks = insert_at(static_cast<std::ptrdiff_t>(*c + 1), Track{l.tracks[*c].width, {entry}},
                         std::move(n.tracks));
    auto effects = layout_effects_for_track(n, *c);
    auto right = layout_effects_for_track(n, *c + 1);
    effects.insert(effects.end(), right.begin(), right.end());
    return ok(std::move(n), std::move(effects));
  }

  Result with_width(Viewer_id id, auto make_width) const {
    auto c = find_track_idx(id, l.tracks);
    if (!c) return refuse(Layout_error::Unknown_viewer);
    WorkspaceLayout n = l;
    n.tracks[*c].width = make_width(l.tracks[*c].width);
    auto effects = layout_effects_for_track(n, *c);
    return ok(std::move(n), std::move(effects));
  }

  Result operator()(const Action::Cycle_width& a) const {
    return with_width(a.id, [](const TrackWidth& w) { return cycle_preset(w); });
  }

  Result operator()(const Action::Set_width& a) const {
    return with_width(a.id, [&](const TrackWidth&) -> TrackWidth {
      // The viewport limit is applied first and the floor last: with a viewport of 1000, a request
      // for 1500 gives 1000 and one for 50 gives 180.
      return Custom{max_nan(min_set_width, min_nan(a.px, l.viewport_w))};
    });
  }

  Result operator()(const Action::Drop_viewer& a) const {
    auto sc = find_track_idx(a.src, l.tracks);
    auto tc = find_track_idx(a.target, l.tracks);
    if (!sc || !tc) return refuse(Layout_error::Unknown_viewer);
    const Track& src_track = l.tracks[*sc];
    ViewerEntry moved = src_track.viewers[static_cast<std::size_t>(find(a.src, src_track.viewers))];
    // A weight is a share among the rows of one column, so the moved copy starts again at 1. Swap
    // does not use this copy.
    moved.weight = 1.0;
    const Track new_column{src_track.width, {moved}};

    if (a.src == a.target) {
      // Dropped on itself, a viewer can only leave a shared column to stand beside it. Any other
      // zone, or a viewer that is alone, returns the layout unchanged and without effects.
      const bool pulls_out = (a.zone == DropZone::Before || a.zone == DropZone::After) &&
                             src_track.viewers.size() > 1;
      if (!pulls_out) return ok(l);
      auto tracks = remove_viewer_from_tracks(a.src, l.tracks);
      // The source column had other viewers and so survives the removal, which keeps index *sc
      // valid.
      const auto at = static_cast<std::ptrdiff_t>(*sc + (a.zone == DropZone::After ? 1 : 0));
      return recenter_and_notify(l, a.src, insert_at(at, new_column, std::move(tracks)));
    }

    if (a.zone == DropZone::Swap) {
      auto tracks = l.tracks;
      auto& s = tracks[*sc].viewers[static_cast<std::size_t>(find(a.src, l.tracks[*sc].viewers))];
      auto& t = tracks[*tc].viewers[static_cast<std::size_t>(find(a.target, l.tracks[*tc].viewers))];
      // The weights belong to the places, not to the viewers.
      std::swap(s, t);
      // With weights 3 for the source and 1 for the target, swapping whole entries carries the
      // weights along; this second swap puts 3 and 1 back in their old places.
      std::swap(s.weight, t.weight);
      return recenter_and_notify(l, a.src, std::move(tracks));
    }

    auto tracks = remove_viewer_from_tracks(a.src, l.tracks);
    // Looked up again because the removal may have dropped the source column: if the source was
    // alone in column 0, a target in column 2 is now in column 1.
    auto t = find_track_idx(a.target, tracks);
    if (!t) return ok(l);
    switch (a.zone) {
      case DropZone::Before:
        tracks = insert_at(static_cast<std::ptrdiff_t>(*t), new_column, std::move(tracks));
        break;
      case DropZone::After:
        tracks = insert_at(static_cast<std::ptrdiff_t>(*t + 1), new_column, std::move(tracks));
        break;
      case DropZone::Above:
      case DropZone::Below: {
        auto& viewers = tracks[*t].viewers;
        viewers = insert_viewer_rel(a.target, a.zone == DropZone::Below, moved, std::move(viewers));
        break;
      }
      case DropZone::Swap:
        break;
    }
    return recenter_and_notify(l, a.src, std::move(tracks));
  }

  // Up and down trade places with the neighbouring row, weights included. Left and right take a
  // viewer out of a shared column into its own, or swap the whole column when it is alone there. A
  // move off the edge changes no order but still focuses the viewer, recenters and reports all
  // sizes.
  Result operator()(const Action::Move_viewer& a) const {
    auto c = find_track_idx(a.id, l.tracks);
    if (!c) return refuse(Layout_error::Unknown_viewer);
    auto tracks = l.tracks;
    const auto ci = static_cast<std::ptrdiff_t>(*c);
    auto& viewers = tracks[*c].viewers;
    const auto p = find(a.id, viewers);
    if (a.dir == Direction::Up || a.dir == Direction::Down) {
      if (auto swapped = swap_adj(viewers, p, a.dir == Direction::Up ? p - 1 : p + 1)) {
        viewers = std::move(*swapped);
      }
    } else if (viewers.size() > 1) {
      ViewerEntry entry = viewers[static_cast<std::size_t>(p)];
      entry.weight = 1.0;
      viewers.erase(viewers.begin() + p);
      // Built before tracks is moved from, since it reads the old column's width; the viewers
      // reference must not be used after the next statement.
      const Track column{tracks[*c].width, {std::move(entry)}};
      tracks = insert_at(a.dir == Direction::Left ? ci : ci + 1, column, std::move(tracks));
    } else if (auto swapped = swap_adj(tracks, ci, a.dir == Direction::Left ? ci - 1 : ci + 1)) {
      tracks = std::move(*swapped);
    }
    return recenter_and_notify(l, a.id, std::move(tracks));
  }

  Result operator()(const Action::Resize_split& a) const {
    auto c = find_track_idx(a.upper, l.tracks);
    if (!c) return refuse(Layout_error::Unknown_viewer);
    WorkspaceLayout n = l;
    auto& viewers = n.tracks[*c].viewers;
    double total = 0;
    // Uses the same weight floor as layout_vertical_stack, so that pixels and weights convert at
    // the scale of the drawn rows.
    for (const auto& e : viewers) total += max_nan(min_weight, e.weight);
    // In a viewport 800 high with two rows of weight 1, a drag of 100 px is 100 / 800 * 2 = 0.25,
    // giving weights 1.25 and 0.75; the row minimum is 0.2.
    const double d = a.delta / max_nan(split_min_span, l.viewport_h) * total;
    // The 80 px row minimum in weight units.
    const double m = split_min_row_px / max_nan(split_min_height, l.viewport_h) * total;
    for (std::size_t i = 0; i + 1 < viewers.size(); ++i) {
      // Acts only where lower directly follows upper; for any other pair the weights stay as they
      // are.
      if (viewers[i].id != a.upper || viewers[i + 1].id != a.lower) continue;
      const double pair = viewers[i].weight + viewers[i + 1].weight;
      // The pair's sum is kept as long as it holds two minimums, so the other rows do not move. A
      // smaller pair ends with both rows at m, which raises the column's total.
      const double upper = max_nan(m, min_nan(viewers[i].weight + d, pair - m));
      viewers[i].weight = upper;
      viewers[i + 1].weight = max_nan(m, pair - upper);
    }
    auto effects = layout_effects_for_track(n, *c);
    return ok(std::move(n), std::move(effects));
  }

  Result operator()(const Action::Pan_camera& a) const {
    WorkspaceLayout n = l;
    n.camera.target_x = clamp_nan(l.camera.target_x + a.dx, 0, max_camera_x(l));
    return ok(std::move(n));
  }

  // Moves the focus at once but leaves the camera alone until the confirmation arrives. Each new
  // request replaces the stored serial, so a confirmation of an earlier one no longer matches.
  Result operator()(const Action::Request_focus& a) const {
    if (!viewer_exists(l, a.id)) return refuse(Layout_error::Unknown_viewer);
    WorkspaceLayout n = l;
    n.tracks = update_entry(l.tracks, a.id, [&](ViewerEntry& e) {
      e.focus_serial = a.serial;
      e.focus_time = a.time;
      e.marked = false;
    });
    n.focused = a.id;
    return ok(std::move(n));
  }

  Result operator()(const Action::Confirm_focus& a) const {
    auto found = find_viewer_entry(a.id, l.tracks);
    if (!found) return refuse(Layout_error::Unknown_viewer);
    const ViewerEntry& e = found->second;
    // Wrapping difference, as 64-bit signed arithmetic gives it, without overflow in C++.
    const auto elapsed = static_cast<std::int64_t>(static_cast<std::uint64_t>(a.time) -
                                                   static_cast<std::uint64_t>(e.focus_time));
    // Serial 0 means that no focus was requested. For a request at time 1000, a confirmation at
    // 1500 is still current and one at 1501 is not; that one only marks the viewer and leaves
    // focus and camera as they are.
    const bool current = e.focus_serial != 0 && e.focus_serial == a.serial && elapsed <= focus_window;
    WorkspaceLayout n = l;
    if (current) {
      n.focused = a.id;
      n.camera.target_x = center_camera_for_viewer(n, a.id).target_x;
    } else {
      n.tracks = update_entry(l.tracks, a.id, [](ViewerEntry& v) { v.marked = true; });
    }
    return ok(std::move(n));
  }

  Result operator()(const Action::Tick_camera& a) const {
    // A long gap between ticks advances the spring by at most 0.05 s, and a negative dt counts as
    // no time at all.
    const double dt = clamp_nan(a.dt, 0, camera_max_dt);
    const double m = max_camera_x(l);
    const double target = clamp_nan(l.camera.target_x, 0, m);
    const double e = l.camera.x - target;
    const double v = l.camera.velocity;
    const double k = std::exp(-camera_omega * dt);
    // Exact solution of a critically damped spring rather than a stepwise sum, so it stays stable
    // at any dt. Starting 100 px from the target at rest, a tick of 0.05 s has k = exp(-1.4),
    // about 0.247, which leaves (100 + 2800 * 0.05) * k, about 59 px, and a velocity of about -967
    // px/s.
    const double acc = v + camera_omega * e;
    double x = target + (e + acc * dt) * k;
    const double v_new = (v - camera_omega * acc * dt) * k;
    // Both tests are needed, because a camera can pass close to the target while still moving
    // fast.
    if (std::abs(x - target) < camera_snap_distance && std::abs(v_new) < camera_snap_velocity) x = target;
    WorkspaceLayout n = l;
    n.camera = Camera{clamp_nan(x, 0, m), target, v_new, l.camera.zoom};
    return ok(std::move(n));
  }

  Result operator()(const Action::Resize_viewport& a) const {
    // A NaN or infinite size would poison every placement; create refuses those too.
    if (!std::isfinite(a.w) || !std::isfinite(a.h) || a.w < 200 || a.h < 100) {
      return refuse(Layout_error::Invalid_display);
    }
    WorkspaceLayout n = l;
    n.viewport_w = a.w;
    n.viewport_h = a.h;
    // Preset widths follow the viewport, so the scroll limit moves with it: two Half columns allow
    // 1000 at a width of 1000 but only 500 at a width of 500.
    return ok(clamp_camera(std::move(n)));
  }

  Result operator()(const Action::Set_viewer_meta& a) const {
    // Without this check an unknown id would go unnoticed, since update_entry then returns the
    // tracks unchanged.
    if (!viewer_exists(l, a.id)) return refuse(Layout_error::Unknown_viewer);
    WorkspaceLayout n = l;
    n.tracks = update_entry(l.tracks, a.id, [&](ViewerEntry& e) {
      e.title = a.title;
      e.tag = a.tag;
    });
    return ok(std::move(n));
  }

  Result operator()(const Action::Close_viewer& a) const {
    if (!viewer_exists(l, a.id)) return refuse(Layout_error::Unknown_viewer);
    WorkspaceLayout n = l;
    n.tracks = remove_viewer_from_tracks(a.id, l.tracks);
    if (l.focused == a.id) {
      // Taking front() twice relies on remove_viewer_from_tracks leaving no empty column behind.
      n.focused = n.tracks.empty() ? std::nullopt
                                   : std::optional<Viewer_id>(n.tracks.front().viewers.front().id);
    }
    return ok(clamp_camera(std::move(n)));
  }
};

}  // namespace

// Placed rows match t.viewers by index, in number and order. An index past the last column gives
// no effects.
std::vector<LayoutEffect> layout_effects_for_track(const WorkspaceLayout& l, std::size_t c) {
  std::vector<LayoutEffect> out;
  if (c >= l.tracks.size()) return out;
  const Track& t = l.tracks[c];
  const double w = resolve_track_width(l.viewport_w, t.width);
  const auto placed = layout_vertical_stack(0, w, l.viewport_h, t.viewers);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    out.push_back({t.viewers[i].node, t.viewers[i].id, {0, 0, placed[i].width, placed[i].height}});
  }
  return out;
}

std::vector<LayoutEffect> all_layout_effects(const WorkspaceLayout& l) {
  std::vector<LayoutEffect> out;
  for (std::size_t c = 0; c < l.tracks.size(); ++c) {
    auto column = layout_effects_for_track(l, c);
    out.insert(out.end(), column.begin(), column.end());
  }
  return out;
}

std::expected<Step_result, Layout_error> step(const WorkspaceLayout& l, const LayoutAction& a) {
  // There is no fallback overload, so an action type added to the variant must get its own in
  // Stepper before this compiles.
  return std::visit(Stepper{l}, a);
}

}  // namespace mox_workspace::Layout
