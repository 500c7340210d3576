#pragma once
// The words that change the text of the panel they run in, inside the daemon and without a job:
// Look, inline Edit, Fmt and Format, +Cell and Cell, Notebook. They work on the snapshot fetched
// for the event and send the desktop whole-body or span replacements computed from it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"

namespace Daemon_events::Edit_words {

// (source, trailing newline) to formatted text or the formatter's error.
using Formatter = std::function<std::expected<std::string, std::string>(std::string_view, bool)>;

// True for the words this module answers ("Edit" only when it runs inline).
bool is_edit_word(std::string_view word);
// Whether "Edit" edits the panel's body rather than opening a file named by the script.
bool edit_runs_inline(const std::optional<PanelSnapshot>& panel, std::string_view script);

// The selected range lo..hi of the body formatted, re-indented to where the selection stands:
// after blanks on its line, later lines take those blanks; at a line start, the selection's own
// opening blanks go before every formatted line.
std::expected<std::string, std::string> format_selection(std::string_view body, std::int64_t lo, std::int64_t hi,
                                                         const Formatter& fmt);

struct Cells_formatted {
  std::string body;
  int count = 0;
};
struct Cell_format_error {
  int index = 0;
  std::string error;
};
// The Janet cells of a notebook formatted: the one under the caret's line when it is a Janet
// cell, else every Janet cell. Cells whose opening fence ends with CR keep CR line ends.
// Nothing when the body holds no Janet cell.
std::optional<std::expected<Cells_formatted, Cell_format_error>> format_cells(std::string_view body,
                                                                              std::int64_t caret, const Formatter& fmt);

// The text "+Cell" inserts for a language word.
std::string cell_template(std::string_view word);

void run(Daemon_core::DaemonCore& core, Daemon_apps::DaemonApps& apps, const Exec_frame& f);

}  // namespace Daemon_events::Edit_words
