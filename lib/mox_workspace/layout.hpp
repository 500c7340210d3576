#pragma once
// The column layout of the desktop: a horizontal strip of columns (tracks), each a vertical stack
// of viewers, scrolled sideways by a camera. Values only: every change goes through `step`
// (layout_reducer.hpp) and returns a new layout, so older layouts stay valid.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mox_workspace {

// Panel and node identifiers as the wire gives them (0..4294967295). The workspace model sits below
// the wire codec, so it carries them as plain 32-bit values; the codec's typed identifiers convert
// at that boundary.
using Viewer_id = std::uint32_t;
using Node_id = std::uint32_t;

// A rectangle in logical pixels.
struct LogicalRect {
  double x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

}  // namespace mox_workspace

namespace mox_workspace::Layout {

struct Third {
  friend bool operator==(Third, Third) = default;
};
struct Half {
  friend bool operator==(Half, Half) = default;
};
struct TwoThirds {
  friend bool operator==(TwoThirds, TwoThirds) = default;
};
struct Full {
  friend bool operator==(Full, Full) = default;
};
struct Custom {
  double px = 0;
  friend bool operator==(Custom, Custom) = default;
};
// The presets follow the viewport width; Custom keeps its pixels.
using TrackWidth = std::variant<Third, Half, TwoThirds, Full, Custom>;

struct Camera {
  double x = 0.0;         // scroll position drawn at the viewport's left edge
  double target_x = 0.0;  // where the spring is taking x
  double velocity = 0.0;  // px/s
  double zoom = 1.0;      // 1.0 normal, 0.25 overview
  friend bool operator==(const Camera&, const Camera&) = default;
};

struct ViewerEntry {
  Viewer_id id = 0;
  Node_id node = 0;
  std::string title;
  std::string tag;
  double weight = 1.0;  // share of the column height
  bool marked = false;  // a focus confirmation came too late
  std::int64_t focus_serial = 0;
  std::int64_t focus_time = 0;
  friend bool operator==(const ViewerEntry&, const ViewerEntry&) = default;
};

// Never empty: removing a column's last viewer drops the column.
struct Track {
  TrackWidth width;
  std::vector<ViewerEntry> viewers;
  friend bool operator==(const Track&, const Track&) = default;
};

struct WorkspaceLayout {
  double viewport_w = 0;  // at least 200
  double viewport_h = 0;  // at least 100
  std::vector<Track> tracks;
  std::optional<Viewer_id> focused;
  std::int64_t next = 1;  // above every identifier handed out; only grows
  Camera camera;
  friend bool operator==(const WorkspaceLayout&, const WorkspaceLayout&) = default;
};

struct PlacedViewer {
  Viewer_id id = 0;
  Node_id node = 0;
  std::string title;
  double x = 0, width = 0, y = 0, height = 0;
  bool marked = false;
  friend bool operator==(const PlacedViewer&, const PlacedViewer&) = default;
};

struct OmniHit {
  Viewer_id id = 0;
  std::string title;
  int score = 0;
  friend bool operator==(const OmniHit&, const OmniHit&) = default;
};

enum class Layout_error { Invalid_display, Unknown_viewer, Cannot_consume, Cannot_expel, Ids_exhausted };

// Ok unless vw and vh are finite with vw >= 200 and vh >= 100.
std::expected<WorkspaceLayout, Layout_error> create(double vw, double vh);
inline const Camera& camera(const WorkspaceLayout& l) { return l.camera; }
inline std::optional<Viewer_id> focused_viewer(const WorkspaceLayout& l) { return l.focused; }

double resolve_track_width(double vw, const TrackWidth& w);
TrackWidth cycle_preset(const TrackWidth& w);
std::vector<PlacedViewer> layout_vertical_stack(double x, double w, double vh,
                                                const std::vector<ViewerEntry>& entries);
std::vector<PlacedViewer> strip_viewers(const WorkspaceLayout& l);

std::optional<std::size_t> find_track_idx(Viewer_id id, const std::vector<Track>& tracks);
bool viewer_exists(const WorkspaceLayout& l, Viewer_id id);
std::optional<std::pair<TrackWidth, ViewerEntry>> find_viewer_entry(Viewer_id id,
                                                                    const std::vector<Track>& tracks);

// Inserts before position index; appends when index is negative or past the end.
template <class T>
std::vector<T> insert_at(std::ptrdiff_t index, T item, std::vector<T> list) {
  if (index < 0 || index >= static_cast<std::ptrdiff_t>(list.size())) {
    list.push_back(std::move(item));
  } else {
    list.insert(list.begin() + index, std::move(item));
  }
  return list;
}
std::vector<ViewerEntry> insert_viewer_rel(Viewer_id target, bool after, ViewerEntry entry,
                                           std::vector<ViewerEntry> entries);
std::vector<Track> remove_viewer_from_tracks(Viewer_id id, const std::vector<Track>& tracks);
std::vector<Track> map_viewers(const std::function<ViewerEntry(const ViewerEntry&)>& f,
                               const std::vector<Track>& tracks);

double strip_content_width(const WorkspaceLayout& l);
// The whole content width, so the last column can scroll to the left edge and beyond.
double max_camera_x(const WorkspaceLayout& l);
WorkspaceLayout clamp_camera(WorkspaceLayout l);
Camera center_camera_for_viewer(const WorkspaceLayout& l, Viewer_id id);

std::optional<int> fuzzy_score(std::string_view query, std::string_view text);
std::vector<OmniHit> omni_search(const WorkspaceLayout& l, std::string_view query);

}  // namespace mox_workspace::Layout
