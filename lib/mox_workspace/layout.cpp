/*
 * Computes the geometry of the column strip from a WorkspaceLayout and supplies the list edits
 * that rearrange it. Track widths are resolved against the viewport, rows are stacked inside a
 * column, and strip_viewers joins the columns left to right in strip coordinates, without
 * subtracting the camera. The camera functions take their scroll limit from the same widths, so
 * tracks and viewport must be up to date before they are called. The edits return new lists, which
 * the caller puts back into a layout.
 */
#include "mox_workspace/layout.hpp"

#include "mox_workspace/layout_math.hpp"

#include <algorithm>
#include <cmath>

namespace mox_workspace::Layout {

namespace {

constexpr double min_viewport_w = 200;
constexpr double min_viewport_h = 100;
constexpr double min_custom_width = 80;
constexpr double two_thirds = 0.6666666666666666;
constexpr double min_row_height = 20;

}  // namespace

std::expected<WorkspaceLayout, Layout_error> create(double vw, double vh) {
  // The finiteness test is needed for NaN, which compares false with both minimums and would
  // otherwise pass.
  if (!std::isfinite(vw) || !std::isfinite(vh) || vw < min_viewport_w || vh < min_viewport_h) {
    return std::unexpected(Layout_error::Invalid_display);
  }
  WorkspaceLayout l;
  l.viewport_w = vw;
  l.viewport_h = vh;
  return l;
}

double resolve_track_width(double vw, const TrackWidth& w) {
  struct V {
    double vw;
    double operator()(Third) const { return vw / 3; }
    double operator()(Half) const { return vw / 2; }
    double operator()(TwoThirds) const { return vw * two_thirds; }
    double operator()(Full) const { return vw; }
    // A custom width has a floor of 80 px but no upper limit here, and a NaN is passed on.
    double operator()(Custom c) const { return max_nan(min_custom_width, c.px); }
  };
  return std::visit(V{vw}, w);
}

TrackWidth cycle_preset(const TrackWidth& w) {
  struct V {
    TrackWidth operator()(Third) const { return Half{}; }
    TrackWidth operator()(Half) const { return TwoThirds{}; }
    TrackWidth operator()(TwoThirds) const { return Full{}; }
    TrackWidth operator()(Full) const { return Third{}; }
    TrackWidth operator()(Custom) const { return Third{}; }
  };
  return std::visit(V{}, w);
}

std::vector<PlacedViewer> layout_vertical_stack(double x, double w, double vh,
                                                const std::vector<ViewerEntry>& entries) {
  std::vector<PlacedViewer> out;
  const std::size_t n = entries.size();
  if (n == 0) return out;
  double total = 0;
  // Counting at least min_weight for a row also keeps the divisor above zero when weights are 0 or
  // negative.
  for (const auto& e : entries) total += max_nan(min_weight, e.weight);
  out.reserve(n);
  double y = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = entries[i];
    double h = std::floor(max_nan(min_weight, e.weight) / total * vh);
    // The last row takes what the flooring left over: weights 1 and 3 in a height of 601 give 150
    // and 451.
    if (i + 1 == n) {
      h = max_nan(min_row_height, vh - y);
    } else {
      // Keeps at least the minimum height for every row below.
      const double rows_below = static_cast<double>(n - 1 - i);
      // The row minimum wins over the space left, so a crowded column runs past the viewport: six
      // equal rows in a height of 100 get 20 each and end at 120.
      h = max_nan(min_row_height, min_nan(h, vh - y - min_row_height * rows_below));
    }
    out.push_back(PlacedViewer{e.id, e.node, e.title, x, w, y, h, e.marked});
    y += h;
  }
  return out;
}

std::vector<PlacedViewer> strip_viewers(const WorkspaceLayout& l) {
  std::vector<PlacedViewer> out;
  double x = 0;
  for (const auto& t : l.tracks) {
    const double w = resolve_track_width(l.viewport_w, t.width);
    auto column = layout_vertical_stack(x, w, l.viewport_h, t.viewers);
    out.insert(out.end(), std::make_move_iterator(column.begin()),
               std::make_move_iterator(column.end()));
    x += w;
  }
  return out;
}

std::optional<std::size_t> find_track_idx(Viewer_id id, const std::vector<Track>& tracks) {
  for (std::size_t c = 0; c < tracks.size(); ++c) {
    for (const auto& e : tracks[c].viewers) {
      if (e.id == id) return c;
    }
  }
  return std::nullopt;
}

bool viewer_exists(const WorkspaceLayout& l, Viewer_id id) {
  return find_track_idx(id, l.tracks).has_value();
}

std::optional<std::pair<TrackWidth, ViewerEntry>> find_viewer_entry(Viewer_id id,
                                                                    const std::vector<Track>& tracks) {
  for (const auto& t : tracks) {
    for (const auto& e : t.viewers) {
      if (e.id == id) return std::pair{t.width, e};
    }
  }
  return std::nullopt;
}

std::vector<ViewerEntry> insert_viewer_rel(Viewer_id target, bool after, ViewerEntry entry,
                                           std::vector<ViewerEntry> entries) {
  auto it = std::ranges::find(entries, target, &ViewerEntry::id);
  if (it == entries.end()) {
    entries.push_back(std::move(entry));
  } else {
    entries.insert(after ? it + 1 : it, std::move(entry));
  }
  return entries;
}

std::vector<Track> remove_viewer_from_tracks(Viewer_id id, const std::vector<Track>& tracks) {
  std::vector<Track> out;
  out.reserve(tracks.size());
  for (const auto& t : tracks) {
    Track kept{t.width, {}};
    for (const auto& e : t.viewers) {
      if (e.id != id) kept.viewers.push_back(e);
    }
    // Dropping an emptied column shifts the later ones left by one, so a column index found before
    // the call must be looked up again.
    if (!kept.viewers.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::vector<Track> map_viewers(const std::function<ViewerEntry(const ViewerEntry&)>& f,
                               const std::vector<Track>& tracks) {
  std::vector<Track> out;
  out.reserve(tracks.size());
  for (const auto& t : tracks) {
    Track mapped{t.width, {}};
    mapped.viewers.reserve(t.viewers.size());
    for (const auto& e : t.viewers) mapped.viewers.push_back(f(e));
    out.push_back(std::move(mapped));
  }
  return out;
}

double strip_content_width(const WorkspaceLayout& l) {
  double sum = 0;
  for (const auto& t : l.tracks) sum += resolve_track_width(l.viewport_w, t.width);
  return sum;
}

double max_camera_x(const WorkspaceLayout& l) {
  if (l.tracks.empty()) return 0;
  return max_nan(0, strip_content_width(l));
}

WorkspaceLayout clamp_camera(WorkspaceLayout l) {
  const double m = max_camera_x(l);
  const double target = clamp_nan(l.camera.target_x, 0, m);
  const double x = clamp_nan(l.camera.x, 0, m);
  // When the limit moves the target, the spring restarts from rest; an unchanged target keeps its
  // motion.
  if (target != l.camera.target_x) l.camera.velocity = 0;
  l.camera.target_x = target;
  l.camera.x = x;
  return l;
}

// Scrolls just far enough to show a viewer that fits the viewport, measuring from target_x rather
// than x so that it builds on a scroll still under way. With a viewport of 1000 and a target of 0,
// a viewer at 800 with width 500 ends at 1300 and gives target 300. Only target_x changes, and an
// id that is not placed returns the camera as it was.
Camera center_camera_for_viewer(const WorkspaceLayout& l, Viewer_id id) {
  const auto placed = strip_viewers(l);
  auto p = std::ranges::find(placed, id, &PlacedViewer::id);
  Camera cam = l.camera;
  if (p == placed.end()) return cam;
  const double t = cam.target_x;
  double target = t;
  if (t > p->x) {
    target = p->x;
  } else if (p->x + p->width > t + l.viewport_w) {
    target = max_nan(0, p->x + p->width - l.viewport_w);
  }
  cam.target_x = clamp_nan(target, 0, max_camera_x(l));
  return cam;
}

}  // namespace mox_workspace::Layout
