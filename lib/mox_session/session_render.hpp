#pragma once
// The frame renderer: one whole desktop frame from the session state (top bar with the root tag line,
// the column strip of panels with their frames, tag lines, scrollbars and bodies, the empty-workspace
// launcher, the drag preview, the host tooltip and the status bar), then present. While it draws it
// refills the frame's interaction records, so the input handling hit-tests exactly what was shown.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mox_proto/panel_ipc/request.hpp"
#include "mox_session/session_d2.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_session/session_records.hpp"
#include "mox_session/session_state.hpp"
#include "mox_session/session_theme.hpp"
#include "mox_workspace/markdown.hpp"

namespace Session_render {

// What a body line is and the data its painter needs.
enum class Line_kind {
  DirRow, Heading1, Heading2, Heading3, ProseLine, RuleLine, MonoLine, TaskLine, QuoteLine, TableRow,
  CellHeader, CellCode, CellEnd, D2Block, MediaAnchor,
};

// One laid-out line of a body or a tag: bytes [start, stop) of the buffer, placed on screen.
struct Body_line {
  int64_t start = 0, stop = 0;
  std::string text;
  Line_kind kind = Line_kind::ProseLine;
  int y = 0, x = 0, text_y = 0, height = 0;
  bool is_continuation = false, wraps = false;
  bool in_fence = false;                        // MonoLine
  mox_workspace::TaskItem task;                 // TaskLine
  int quote_at = 0;                             // QuoteLine
  mox_workspace::MdTableRow row;                // TableRow
  int fit_w = 0;                                // TableRow
  mox_workspace::NotebookCell cell;             // CellHeader, CellCode, CellEnd
  int cell_row = 0;                             // CellCode, from 1
  std::optional<Panel_ipc::CellOutput> output;  // CellEnd, MediaAnchor
  int64_t anchor_id = 0;                        // MediaAnchor
  Session_d2::D2View* view = nullptr;           // D2Block: the block's view in the session's table
  int d2_height = 0;                            // D2Block: diagram height below the line, 0 in source view
  bool in_popout = false;                       // D2Block
};

// Everything that changes a body's line layout; a cached layout is reused while this stays equal.
struct Body_layout_key {
  int serial = 0;
  int64_t body_rev = 0, layout_rev = 0;
  int x = 0, y = 0, w = 0, h = 0;
  int font_delta = 0, font_generation = 0;
  bool wrap = false;
  Panel_ipc::PanelMode mode = Panel_ipc::PanelMode::Prose;
  Mox_node_srv::Badge_kind kind = Mox_node_srv::Badge_kind::Editor;
  int64_t first_line = 0;
  int hscroll = 0;
  int64_t d2_state = 0;  // tab and height of the panel's diagram views
  bool operator==(const Body_layout_key&) const = default;
};

struct Body_layout {
  int max_scroll = 0;
  std::shared_ptr<const std::vector<Body_line>> lines;
  std::shared_ptr<const std::vector<Session_layout::VisualLine>> source;  // the text layout's own lines
};

struct Cached_layout {
  Body_layout_key key;
  Body_layout layout;
};

// What the renderer keeps for the session between frames besides the interaction records.
struct Render_cache {
  std::unordered_map<int64_t, Cached_layout> body_layouts;  // by viewer id
  int64_t layout_computations = 0;
  std::optional<Tooltip> tooltip;
  std::optional<Viewer_id> pinned_host_panel;
  uint64_t gpu_evict_gen = 0;
};

// The renderer's state inside the session, created on first use.
Render_cache& cache_of(Session_state::SessionState& st);

// One frame; clears `needs_redraw` as its last step. tick is the frame loop's tick result, unused.
void render_frame(Session_state::SessionState& st, int w, int h, const Session_theme::FontScale& fs,
                  const Session_theme::Palette& pal, int tick);

struct Host_info {
  bool remote = false;
  std::string label, tooltip;
  bool operator==(const Host_info&) const = default;
};
Host_info resolve_panel_host_info(const Session_state::SessionState& st, const Session_state::Pane& pane,
                                  std::string_view hint);

struct DropPreview {
  Viewer_id target;
  int zone = 0;  // 0 column before, 1 column after, 2 stack above, 3 stack below, 4 swap
  int x = 0, y = 0, w = 0, h = 0;
  std::string label;
};
std::optional<DropPreview> compute_drop_preview(const std::vector<VisiblePanel>& visible, Viewer_id dragged, int x,
                                                int y);

// The text layout's lines as the painters take them; diagram views come from `views`.
std::shared_ptr<std::vector<Body_line>> adapt_layout_lines(const std::vector<Session_layout::VisualLine>& lines,
                                                          Session_d2::View_table& views, int64_t vid,
                                                          const Session_state::Pane& pane);

// Monospaced column of a byte offset: tabs to stops of 4, a UTF-8 sequence one column.
int visual_col_of_line_slice(std::string_view text, int64_t offset);

}  // namespace Session_render
