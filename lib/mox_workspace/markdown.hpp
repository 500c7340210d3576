#pragma once
// The light Markdown of prose panels: inline emphasis spans, notebook cells (fenced code blocks),
// pipe tables, and the task-item, quote and rule line classifiers. All of it works on bytes and
// returns byte offsets; nothing here changes the text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mox_workspace/text_buffer.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace mox_workspace {

enum class MdSpanStyle : std::uint8_t { Plain, Bold, Italic, Bold_italic, Code, Marker };

// [start, stop) of the line, never empty. Marker spans are the delimiters themselves, so the spans
// cover the line without gaps.
struct MdSpan {
  int start = 0;
  int stop = 0;
  MdSpanStyle style = MdSpanStyle::Plain;
  std::string text;
  friend bool operator==(const MdSpan&, const MdSpan&) = default;
};

struct NotebookCell {
  int index = 0;       // from 1
  std::string lang;    // lower-cased; "sh" when the fence names none
  int start_line = 0;  // the opening fence
  int end_line = 0;    // the closing fence, or the last line when the cell is not closed
  std::string code;    // the lines between the fences, joined with LF, no final LF
  friend bool operator==(const NotebookCell&, const NotebookCell&) = default;
};

struct MdTableCell {
  int start = 0, stop = 0;            // between the separators
  int text_start = 0, text_stop = 0;  // without blanks and tabs at both ends
  friend bool operator==(const MdTableCell&, const MdTableCell&) = default;
};

enum class MdAlign : std::uint8_t { Left, Center, Right };

struct MdHeader {
  friend bool operator==(MdHeader, MdHeader) = default;
};
struct MdSeparator {
  friend bool operator==(MdSeparator, MdSeparator) = default;
};
struct MdBody {
  int row = 0;  // 0-based body row
  friend bool operator==(MdBody, MdBody) = default;
};
using MdRowKind = std::variant<MdHeader, MdSeparator, MdBody>;

struct MdTableRow {
  MdRowKind kind;
  bool is_last = false;  // the last line of its table; never the header
  std::vector<MdTableCell> cells;
  std::vector<MdAlign> aligns;  // one per column, shared by the table's rows
  std::vector<int> weights;     // one per column, 4..44, shared by the table's rows
  friend bool operator==(const MdTableRow&, const MdTableRow&) = default;
};

struct TaskItem {
  int indent = 0;  // a blank counts 1, a tab 4
  bool checked = false;
  int mark_pos = 0;    // the byte between the brackets
  int text_start = 0;  // where the item text begins
  friend bool operator==(const TaskItem&, const TaskItem&) = default;
};

namespace Md_inline {
// Bold, italic, bold italic and code spans; emphasis does not nest and code content stays as is.
std::vector<MdSpan> tokenize(std::string_view line);
// Wraps the selection (or the word at the caret) in the marker, or takes the marker away when the
// selection carries it or is surrounded by it. One edit, so one undo entry.
void toggle_selection_wrap(Kesti_text::TextBuffer& buffer, std::string_view marker);
}  // namespace Md_inline

namespace Cells {
std::vector<NotebookCell> parse_cells(std::string_view text);
// The first cell whose fence lines enclose the line (both fences included).
std::optional<NotebookCell> cell_at_line(const std::vector<NotebookCell>& cells, int line);
}  // namespace Cells

namespace Md_table {
inline constexpr std::size_t max_columns = 16;
inline constexpr int min_weight = 4;
inline constexpr int max_weight = 44;

// Empty when the line is not a table row.
std::vector<MdTableCell> parse_row_cells(std::string_view line);
std::optional<std::vector<MdAlign>> parse_separator_row(std::string_view line);
// One pair per line that belongs to a table, in line order, over the records of
// split_lines_bounds. A skipped line never starts or separates a table and ends a table body.
std::vector<std::pair<std::int64_t, MdTableRow>> detect_tables(
    const std::function<bool(std::int64_t)>& skip, const std::vector<Line>& lines);
std::vector<std::pair<std::int64_t, MdTableRow>> detect_tables(const std::vector<Line>& lines);
}  // namespace Md_table

namespace Md_block {
std::optional<TaskItem> parse_task_item(std::string_view line);
// Where the quoted text starts; one level of quoting only.
std::optional<int> parse_blockquote(std::string_view line);
bool is_horizontal_rule(std::string_view line);
}  // namespace Md_block

}  // namespace mox_workspace
