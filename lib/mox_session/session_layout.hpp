#pragma once
// Text layout of tag bars and panel bodies: source lines become positioned display rows, a byte of a
// row maps to a pixel x and a pixel back to a byte. The renderer draws the rows produced here and the
// input handling hit-tests the same rows, so a click lands on the byte drawn under it: both sides
// measure with `x_of_byte_line` and nothing else.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mox_native/mox_native.hpp"
#include "mox_session/session_state.hpp"
#include "mox_session/session_theme.hpp"
#include "mox_workspace/markdown.hpp"

namespace Session_layout {

using Mox_native::FontSlot;
using Mox_native::WindowHandle;
using Session_state::KeyFocus;
using Session_state::Pane;
using Session_state::Viewer_id;
using Session_theme::FontScale;
using Session_theme::Palette;
using mox_workspace::Kesti_text::TextBuffer;

// The most lines of a cell output's text shown inline.
inline constexpr int max_inline_output_lines = 10;

using TextRegion = Session_render::TextRegion;

namespace kind {
struct Dir_entry { friend bool operator==(Dir_entry, Dir_entry) = default; };
struct Heading1 { friend bool operator==(Heading1, Heading1) = default; };
struct Heading2 { friend bool operator==(Heading2, Heading2) = default; };
struct Heading3 { friend bool operator==(Heading3, Heading3) = default; };
struct Paragraph { friend bool operator==(Paragraph, Paragraph) = default; };
struct Rule { friend bool operator==(Rule, Rule) = default; };
struct Mono_line {
  bool fenced = false;
  friend bool operator==(Mono_line, Mono_line) = default;
};
struct Task_item {
  mox_workspace::TaskItem item;  // item.text_start is the prefix length
  friend bool operator==(const Task_item&, const Task_item&) = default;
};
struct Quote {
  int prefix = 0;
  friend bool operator==(Quote, Quote) = default;
};
struct Table_row {
  mox_workspace::MdTableRow row;
  int table_width = 0;
  friend bool operator==(const Table_row&, const Table_row&) = default;
};
struct D2_block {
  int cell_index = 0;
  bool show_source = false;  // the block's view shows its source lines instead of the diagram
  int diagram_height = 0;
  bool fill = false;
  friend bool operator==(const D2_block&, const D2_block&) = default;
};
struct Cell_header {
  mox_workspace::NotebookCell cell;
  friend bool operator==(const Cell_header&, const Cell_header&) = default;
};
struct Cell_code {
  mox_workspace::NotebookCell cell;
  int line_no = 0;
  friend bool operator==(const Cell_code&, const Cell_code&) = default;
};
struct Cell_end {
  mox_workspace::NotebookCell cell;
  std::optional<Panel_ipc::CellOutput> output;
  friend bool operator==(const Cell_end&, const Cell_end&) = default;
};
struct Media_anchor {
  std::int64_t id = 0;
  std::optional<Panel_ipc::CellOutput> output;
  friend bool operator==(const Media_anchor&, const Media_anchor&) = default;
};
}  // namespace kind

using LineKind = std::variant<kind::Dir_entry, kind::Heading1, kind::Heading2, kind::Heading3, kind::Paragraph,
                              kind::Rule, kind::Mono_line, kind::Task_item, kind::Quote, kind::Table_row,
                              kind::D2_block, kind::Cell_header, kind::Cell_code, kind::Cell_end,
                              kind::Media_anchor>;

bool is_wrappable(const LineKind& k);
bool is_proportional(const LineKind& k);

struct VisualLine {
  int start = 0;
  int stop = 0;
  std::string text;
  LineKind kind;
  int y = 0;
  int x = 0;
  int text_y = 0;
  int height = 0;
  int advance = 0;
  bool cont = false;
  bool more = false;
  friend bool operator==(const VisualLine&, const VisualLine&) = default;
};

struct WrapSegment {
  int start = 0;
  int stop = 0;
  std::string text;
  bool cont = false;
  bool more = false;
  friend bool operator==(const WrapSegment&, const WrapSegment&) = default;
};

struct BodyLayout {
  int max_hscroll = 0;
  std::vector<VisualLine> lines;
};
struct TagLayout {
  int visible = 1;
  int max_hscroll = 0;
  std::vector<VisualLine> lines;
};

struct BodyLayoutKey {
  int seq = 0;
  std::int64_t body_rev = 0;
  std::int64_t outputs_rev = 0;
  int left = 0, top = 0, width = 0, height = 0;
  int font_delta = 0;
  int font_generation = 0;
  bool wrap = false;
  Panel_ipc::PanelMode mode = Panel_ipc::PanelMode::Prose;
  Mox_node_srv::Badge kind;
  std::int64_t scroll_line = 0;
  int hscroll = 0;
  friend bool operator==(const BodyLayoutKey&, const BodyLayoutKey&) = default;
};
bool equal_body_layout_cache_key(const BodyLayoutKey& a, const BodyLayoutKey& b);

// Layouts actually computed since the last reset; read from diagnostics on other threads.
std::int64_t debug_layout_computes();
void reset_debug_layout_computes();

// What the measuring needs of the window: its operations and handle (the handle may be empty).
struct Measure {
  const Mox_native::Window_ops* ops = nullptr;
  const WindowHandle* win = nullptr;
  int text_width(FontSlot slot, int size, int tracking, int max_bytes, std::string_view text) const;
};

struct SpanFont {
  FontSlot slot = FontSlot::SERIF;
  int size = 0;
  Session_theme::Colour colour = 0;
  bool code = false;
  friend bool operator==(const SpanFont&, const SpanFont&) = default;
};
SpanFont span_font_and_size(const Palette& pal, const FontScale& fs, mox_workspace::MdSpanStyle style);
SpanFont table_span_font_and_size(bool is_header, const Palette& pal, const FontScale& fs,
                                  mox_workspace::MdSpanStyle style);

BodyLayout compute_body_layout(const Measure& m, const FontScale& fs, Session_d2::View_table& views, Viewer_id vid, Pane& pane,
                               int left, int top, int width, int height);
TagLayout compute_tag_layout(const FontScale& fs, TextBuffer& tag, int box_x, int box_w, int text_x, int text_y,
                             int& tag_hscroll, int max_lines);
// The rows of one source line; with max_rows only that many from its front (the rest is not wrapped).
std::vector<WrapSegment> wrap_line_segments(const Measure& m, const FontScale& fs, const LineKind& k, bool wrap,
                                            int max_w, int line_start, std::string_view text,
                                            int max_rows = std::numeric_limits<int>::max());

int x_of_byte_line(const Measure& m, const FontScale& fs, const LineKind& k, std::string_view text, int byte,
                   bool cont = false);
int byte_of_x_line(const Measure& m, const FontScale& fs, const LineKind& k, std::string_view text, int dx,
                   bool cont = false);
// The byte of a drawn tag or body region under a pixel, by the lines the frame drew.
int pixel_to_byte_pos(const Measure& m, const FontScale& fs, const TextRegion& r, int x, int y);

int visual_col_of_line_slice(std::string_view text, int byte);
int byte_of_visual_col(std::string_view text, int col);

int x_of_byte_rich(const Measure& m, const FontScale& fs, std::string_view text, int byte);
int x_of_byte_rich_with(const Measure& m, const std::function<SpanFont(mox_workspace::MdSpanStyle)>& font_of,
                        std::string_view text, int byte);

struct Col_rect {
  int x = 0, w = 0;
  friend bool operator==(Col_rect, Col_rect) = default;
};
std::pair<int, std::vector<Col_rect>> md_table_col_rects(int available, const std::vector<int>& weights);
int md_table_cell_text_x(const Measure& m, const FontScale& fs, bool is_header, int cell_x, int cell_w,
                         mox_workspace::MdAlign align, std::string_view text);
int x_of_byte_md_table(const Measure& m, const FontScale& fs, const mox_workspace::MdTableRow& row,
                       int table_width, std::string_view text, int byte);

// The text rows of a cell's output block: the newest lines that fit (what a running job printed
// last), how many earlier lines that leaves out (those the output no longer carries included),
// the job whose retained output still holds the ones it dropped, and the exit status of a failed run.
struct Output_rows {
  std::vector<std::string> rows;
  std::int64_t hidden = 0;
  std::optional<std::int64_t> job_id;
  std::optional<std::int64_t> status;
  int count() const { return int(rows.size()) + (hidden > 0 ? 1 : 0) + (status ? 1 : 0); }
};
Output_rows inline_output_rows(bool wrap, int columns, const Panel_ipc::CellOutput& out);
int inline_output_height(bool wrap, int width, const FontScale& fs, const Panel_ipc::CellOutput& out);
std::vector<std::string> wrap_plain_mono_lines(bool wrap, int columns, const std::vector<std::string>& lines);
// The height an inline canvas is drawn at in the given width (the canvas painter's fit).
int canvas_fit_height(const mox_workspace::Canvas& c, int width);

std::optional<std::int64_t> parse_media_anchor_line(std::string_view trimmed);
bool is_silent_ui_anchor_0(std::string_view line);

bool is_ident_start(unsigned char c);
bool is_ident_cont(unsigned char c);
bool is_code_keyword(std::string_view word);
void draw_mono_str(const Measure& m, const FontScale& fs, int x, int y, Session_theme::Colour colour,
                   std::string_view text);
void draw_mono_syntax_line(const Measure& m, const Palette& pal, const FontScale& fs, int x, int y,
                           Session_theme::Colour base, std::string_view text);
void draw_tag_line_tokens(const Measure& m, const Palette& pal, const FontScale& fs, bool highlight_first, int x,
                          int y, std::string_view text);

std::pair<std::string, std::string> split_word(std::string_view text);
bool region_is_tag(const TextRegion& r);
std::optional<Viewer_id> region_pane(const TextRegion& r);

}  // namespace Session_layout
