/*
 * Searches, edits and formats the text of a panel. run picks one function by the frame's word;
 * that function works on the panel snapshot held in the frame, computes its result in memory and
 * sends it through core.rpc as a new body, span, selection or look, then sets a status line or
 * reports an error. Once text has been sent, sync_panels_now is called before the status is set.
 * format_selection, format_cells and cell_template use neither daemon nor desktop: they turn text
 * into text, with the formatter passed in. Offsets are byte positions in the snapshot's body.
 */
#include "mox_node_srv/commands/edit_words.hpp"

#include <algorithm>
#include <format>
#include <vector>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_workspace/address.hpp"
#include "mox_workspace/edit_exec.hpp"
#include "mox_workspace/edit_parse.hpp"
#include "mox_workspace/markdown.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Daemon_events::Edit_words {

namespace {

namespace req = Panel_ipc::req;
using Daemon_apps::DaemonApps;
using Daemon_core::DaemonCore;
using Daemon_core::Host_ptr;
using mox_workspace::split_lines_bounds;
using mox_workspace::trim;

constexpr std::string_view look_no_panel = "Look: focus a panel or specify `Look <pattern>`";
constexpr std::string_view look_usage = "Look: select text in body, or sweep `Look <text>` / `Look /regexp/`";
constexpr std::string_view edit_usage =
    "Edit: write a Plova command after `Edit ` (e.g. `Edit ,s/old/new/g` or `Edit ,x/TODO/p`)";
constexpr std::string_view edit_busy = "Edit: panel is busy — click `Stop` first";
constexpr std::string_view format_no_panel = "Format: focus a .janet panel or notebook with ```janet cells first";
constexpr std::string_view format_busy = "Format: panel is currently busy";
// Serves both as the path searched for among open panels and as the title of a newly opened one,
// so a later print finds the earlier panel again.
constexpr std::string_view edit_output_title = "+Edit";

std::int64_t line_of(std::string_view text, std::int64_t pos) {
  return mox_workspace::Kesti_text::pos_to_line_col(text, pos).first + 1;
}

// Puts LF between lines and none after the last, so a final line end is kept only when the list
// closes with an empty string: "a" and "" give "a" followed by LF.
std::string join_lf(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

Formatter janet_formatter() {
  return [](std::string_view src, bool trailing) { return Mox_native_core::Janet::format(src, trailing); };
}

void set_notebook_look(DaemonCore& core, std::int64_t panel_id) {
  (void)core.rpc(req::Set_meta{panel_id, "NOTEBOOK", Panel_ipc::PanelAccent::Cyan, Panel_ipc::PanelMode::Prose});
}

// Searches in a temporary buffer built from the snapshot. The panel's selection is set there
// first, since the search is given only the buffer and the query. Only the found span goes back,
// so the body stays as it is.
void look(DaemonCore& core, const Exec_frame& f) {
  if (!f.panel) {
    core.set_status(look_no_panel);
    return;
  }
  // The rest already carries the event's argument; the swept text is the last resort.
  auto query = f.rest.empty() ? f.sel_text : f.rest;
  if (trim(query).empty()) {
    core.set_status(look_usage);
    return;
  }
  auto& p = *f.panel;
  auto b = mox_workspace::Kesti_text::of_string(p.body);
  mox_workspace::Kesti_text::set_selection(b, p.sel_lo, p.sel_hi);
  auto r = mox_workspace::Kesti_text::look(b, query);
  if (!r) {
    core.set_status("Look: " + r.error());
    return;
  }
  (void)core.rpc(req::Select_span{p.panel_id, r->first, r->second});
  core.set_status(std::format("Look → line {}", line_of(p.body, r->first)));
}

// Printed lines go to the context host's +Edit panel, replacing what an open one shows.
void show_printed(DaemonCore& core, DaemonApps& apps, const Exec_frame& f, const std::string& printed) {
  // The callback owns a copy of the printed text but holds core and apps by reference, so both
  // must outlive it if the host is resolved later.
  apps.with_resolved_host(f.context.alias, std::nullopt, [&core, &apps, printed](const Host_ptr& ctx) {
    if (auto open = core.find_panel_by_host_path(ctx->alias, edit_output_title))
      core.rpc_set_body(open->panel_id, printed, false);
    else
      (void)apps.append_or_open_output_panel(*ctx, true, edit_output_title, printed, printed);
    // Empty lines are left out of the count: two printed lines with an empty one between them are
    // reported as 2.
    auto lines = std::ranges::count_if(split_lines_bounds(printed), [](auto& l) { return !l.text.empty(); });
    core.set_status(std::format("Edit → {} line(s) printed to +Edit", lines));
  });
}

// Reads f.panel without a check, so it may run only when edit_runs_inline has answered true, which
// requires a panel; route_exec asks that before it passes Edit on.
void edit_inline(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  auto& p = *f.panel;
  auto& script = f.rest;
  if (trim(script).empty()) {
    core.set_status(edit_usage);
    return;
  }
  if (core.panel_busy(p.panel_id)) {
    core.set_status(edit_busy);
    return;
  }
  auto b = mox_workspace::Kesti_text::of_string(p.body, p.dirty);
  mox_workspace::Kesti_text::set_selection(b, p.sel_lo, p.sel_hi);
  auto r = mox_workspace::Kesti_text::edit(b, script, p.title);
  if (!r) {
    core.report_error(f.context.alias, "Edit " + p.title, std::nullopt, "Edit error: " + r.error());
    return;
  }
  const auto& text = mox_workspace::Kesti_text::to_string(b);
  // A script that only prints or moves the selection leaves the text equal, and then no body is
  // sent. When one is sent it must go before the selection below, because the resulting dot is
  // measured in the edited text.
  if (text != p.body) {
    (void)core.rpc(req::Set_body{p.panel_id, text, true, static_cast<std::int64_t>(text.size())});
    apps.sync_panels_now();
  }
  auto [start, end] = r->dot;
  (void)core.rpc(req::Select_span{p.panel_id, start, end});
  if (!r->report.empty()) {
    auto trimmed = trim(r->report);
    // A one-line report without changes fits in the status: "12" with a line end is shown as "Edit
    // → 12". Several lines, or a report that accompanies changes, go to the output panel
    // untrimmed.
    if (r->changes == 0 && trimmed.find('\n') == std::string_view::npos) core.set_status("Edit → " + std::string(trimmed));
    else show_printed(core, apps, f, r->report);
    return;
  }
  if (r->changes > 0) core.set_status(std::format("Edit → {} change(s)", r->changes));
  else core.set_status(mox_workspace::Kesti_text::edit_moved_status(text, script, r->dot));
}

// Tries three scopes in order: a valid selection, then the Janet cells of a panel whose path is no
// Janet file name, then the whole body as one Janet source. The first scope that applies decides
// the outcome; an error in it is reported and does not lead on to the next.
void format_word(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  if (!f.panel) {
    core.set_status(format_no_panel);
    return;
  }
  auto& p = *f.panel;
  if (core.panel_busy(p.panel_id)) {
    core.set_status(format_busy);
    return;
  }
  auto path = core.resolve_snapshot_host(p).second;
  auto fmt = janet_formatter();
  auto size = static_cast<std::int64_t>(p.body.size());
  auto report = [&](std::string source, const std::string& e, std::string message) {
    core.report_error(f.context.alias, source, e, message + Srv_common::first_nonempty_line(e));
  };
  auto replace = [&](std::int64_t lo, std::int64_t hi, const std::string& text, std::string status) {
    (void)core.rpc(req::Replace_span{p.panel_id, lo, hi, text});
    apps.sync_panels_now();
    core.set_status(status);
  };
  // An empty, reversed or out-of-range selection counts as none. The test also keeps the offsets
  // valid for the unsigned casts and substr calls that follow.
  if (0 <= p.sel_lo && p.sel_lo < p.sel_hi && p.sel_hi <= size) {
    auto r = format_selection(p.body, p.sel_lo, p.sel_hi, fmt);
    if (!r) return report("Format " + p.title, r.error(), "Format error: ");
    if (*r == std::string_view(p.body).substr(p.sel_lo, p.sel_hi - p.sel_lo))
      return core.set_status("Format: selection already formatted");
    return replace(p.sel_lo, p.sel_hi, *r, "formatted selected Janet code (spork/fmt)");
  }
  // No result at all means the body holds no Janet cell, and control goes on to the whole-body
  // case. A result that holds an error names the failing cell and ends the command with nothing
  // replaced.
  if (!Srv_common::is_janet_filename(path))
    if (auto cells = format_cells(p.body, p.caret, fmt)) {
      if (!*cells) {
        auto& e = cells->error();
        return report(std::format("Format {} (cell #{})", p.title, e.index), e.error,
                      std::format("Format error (cell #{}): ", e.index));
      }
      if ((*cells)->body == p.body) return core.set_status("Format: Janet notebook cell(s) already formatted");
      // The count covers the cells chosen for formatting, including blank ones and ones that were
      // already in shape, not just those that changed.
      auto n = (*cells)->count;
      return replace(0, size, (*cells)->body,
                     std::format("formatted {} Janet cell{} (spork/fmt)", n, n == 1 ? "" : "s"));
    }
  if (trim(p.body).empty()) return core.set_status("Format: buffer is empty");
  auto r = fmt(p.body, true);
  if (!r) return report("Format " + p.title, r.error(), "Format error: ");
  if (*r == p.body) return core.set_status("Format: already formatted");
  replace(0, size, *r, "formatted Janet source (spork/fmt)");
}

void insert_cell(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  if (!f.panel) return;
  auto& p = *f.panel;
  // Only a Mono panel is switched to the notebook look; a panel in another mode keeps its mode,
  // badge and accent.
  if (p.mode == Panel_ipc::PanelMode::Mono) set_notebook_look(core, p.panel_id);
  auto word = f.rest.empty() ? std::string("sh") : f.rest;
  (void)core.rpc(req::Replace_span{p.panel_id, p.caret, p.caret, cell_template(word)});
  apps.sync_panels_now();
  core.set_status("inserted ```" + word + " cell");
}

void notebook(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  if (!f.panel) return;
  set_notebook_look(core, f.panel->panel_id);
  apps.sync_panels_now();
  core.set_status("switched panel to Prose/Notebook mode");
}

}  // namespace

bool is_edit_word(std::string_view w) {
  for (auto x : {"Look", "Edit", "Fmt", "Format", "+Cell", "Cell", "Notebook"})
    if (w == x) return true;
  return false;
}

// An empty script counts as inline so that edit_inline can answer with the usage line; a non-empty
// text that is no edit script makes route_exec treat Edit as a file word.
bool edit_runs_inline(const std::optional<PanelSnapshot>& p, std::string_view script) {
  if (!p || p->mode == Panel_ipc::PanelMode::Dir || p->badge == "SETTINGS" || p->badge == badge_agent) return false;
  return trim(script).empty() || mox_workspace::Kesti_text::is_edit_script(script);
}

std::expected<std::string, std::string> format_selection(std::string_view body, std::int64_t lo, std::int64_t hi,
                                                         const Formatter& fmt) {
  auto start = static_cast<std::size_t>(lo);
  auto sel = body.substr(start, static_cast<std::size_t>(hi - lo));
  // Finds the start of the line the selection begins on. In "(do", LF, "  (foo" a selection from
  // offset 6 finds the LF at 3, so the line starts at 4 and the two blanks before the selection
  // become lead. The search begins at start - 1, which is why offset 0 is handled apart.
  auto line_start = start == 0 ? std::size_t{0} : body.rfind('\n', start - 1);
  line_start = line_start == std::string_view::npos || start == 0 ? 0 : line_start + 1;
  std::string lead, own;
  if (start > line_start) {
    auto before = body.substr(line_start, start - line_start);
    if (before.find_first_not_of(' ') == std::string_view::npos) lead.assign(before.size(), ' ');
  } else {
    // An all-blank selection gives n equal to its size, and a first line of blanks only stops at
    // LF; neither sets an indent. Otherwise "  (a)" at a line start gives two blanks, which the
    // formatter would not be asked to keep.
    auto n = std::min(sel.find_first_not_of(' '), sel.size());
    if (n > 0 && n < sel.size() && sel[n] != '\n') own.assign(n, ' ');
  }
  // Without any indent to restore, the formatter's text is returned untouched, as is its error.
  auto r = fmt(sel, sel.ends_with('\n'));
  if (!r || (lead.empty() && own.empty())) return r;
  std::vector<std::string> out;
  for (auto& l : split_lines_bounds(*r)) {
    if (l.text.empty()) out.emplace_back();
    else if (l.index == 0 || !own.empty()) out.push_back(own + l.text);
    else out.push_back(lead + l.text);
  }
  return join_lf(out);
}

std::optional<std::expected<Cells_formatted, Cell_format_error>> format_cells(std::string_view body,
                                                                              std::int64_t caret, const Formatter& fmt) {
  std::vector<mox_workspace::NotebookCell> janet;
  for (auto& c : mox_workspace::Cells::parse_cells(body))
    if (c.lang == "janet") janet.push_back(std::move(c));
  if (janet.empty()) return std::nullopt;
  // Only Janet cells are searched for the caret's line, so a caret in a cell of another language,
  // or in prose, selects them all.
  auto caret_line = static_cast<int>(mox_workspace::Kesti_text::pos_to_line_col(body, caret).first);
  std::vector<mox_workspace::NotebookCell> chosen = janet;
  if (auto c = mox_workspace::Cells::cell_at_line(janet, caret_line)) chosen = {*c};

  // Formatted code by opening-fence line; the first failure leaves the body as it was.
  std::vector<std::pair<int, std::string>> done;
  for (auto& c : chosen) {
    // A blank cell skips the formatter and is recorded as empty, so the rebuild below closes its
    // fence directly under the opening one.
    if (trim(c.code).empty()) {
      done.emplace_back(c.start_line, "");
      continue;
    }
    auto r = fmt(c.code, false);
    if (!r) return std::unexpected(Cell_format_error{c.index, r.error()});
    done.emplace_back(c.start_line, std::move(*r));
  }

  // Rebuilds the body line by line. Lines outside the chosen cells are copied; at an opening fence
  // the old code is skipped and the formatted code written instead.
  auto lines = split_lines_bounds(body);
  auto n = static_cast<int>(lines.size());
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto it = std::ranges::find(chosen, i, &mox_workspace::NotebookCell::start_line);
    if (it == chosen.end()) {
      out.push_back(lines[i].text);
      continue;
    }
    auto& fence = lines[i].text;
    out.push_back(fence);
    auto suffix = fence.ends_with('\r') ? std::string("\r") : std::string();
    // Each chosen cell has an entry in done, since a failure has already returned, so the search
    // result can be used without a check.
    auto& code = std::ranges::find(done, i, &std::pair<int, std::string>::first)->second;
    if (!code.empty())
      for (auto& l : split_lines_bounds(code)) out.push_back(l.text + suffix);
    // An unclosed cell has no closing fence to copy, and none is added.
    auto close = it->end_line;
    if (close > i && close < n && trim(lines[close].text) == "```") out.push_back(lines[close].text);
    i = std::max(i, close);
  }
  return Cells_formatted{join_lf(out), static_cast<int>(chosen.size())};
}

// plot and bitmap are not languages but shortcuts for ready shell cells; another word becomes the
// fence's language as given. The leading LF puts the fence at a line start wherever the caret
// stands.
std::string cell_template(std::string_view word) {
  if (word == "plot") return "\n```sh\nmox plot --title \"Custom Series\" --samples 40 --amp 0.30\n```\n";
  if (word == "bitmap") return "\n```sh\nmox bitmap --pattern mandelbrot --title \"Mandelbrot Set\"\n```\n";
  return std::format("\n```{}\n\n```\n", word);
}

// Any word not tested here ends in notebook, so a new word needs its own branch as well as its
// entry in builtin_table.
void run(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  if (f.word == "Look") look(core, f);
  else if (f.word == "Edit") edit_inline(core, apps, f);
  else if (f.word == "Fmt" || f.word == "Format") format_word(core, apps, f);
  else if (f.word == "+Cell" || f.word == "Cell") insert_cell(core, apps, f);
  else notebook(core, apps, f);
}

}  // namespace Daemon_events::Edit_words
