/*
 * Decides what a panel's text means when it is run and passes it on to the cell runner, the live
 * Janet apps or the shell job starter. Both entry points parse the body into cells and use the
 * caret to choose among them. They dereference the frame's panel unchecked, so a caller must have
 * set it.
 */
#include "mox_node_srv/commands/run_words.hpp"

#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/markdown.hpp"
#include "mox_workspace/text_buffer.hpp"

namespace Daemon_events::Run_words {

namespace {

using Daemon_apps::DaemonApps;
using Daemon_core::Host_ptr;
using mox_workspace::NotebookCell;

// The caret is an offset into the body while cells are found by line, so it is converted first.
std::optional<NotebookCell> cell_at_caret(const PanelSnapshot& p, const std::vector<NotebookCell>& cells) {
  auto line = mox_workspace::Kesti_text::pos_to_line_col(p.body, p.caret).first;
  return mox_workspace::Cells::cell_at_line(cells, static_cast<int>(line));
}

}  // namespace

void run_cells(DaemonApps& apps, const Host_ptr& ctx, const Exec_frame& f) {
  auto& p = *f.panel;
  auto cells = mox_workspace::Cells::parse_cells(p.body);
  // The test also passes when the caret is outside the cells, which is why front() is reached with
  // at least one cell present.
  if (auto cell = cell_at_caret(p, cells); cell || !cells.empty()) {
    apps.run_cell_on(ctx, false, p.panel_id, f.context.cwd, cell ? *cell : cells.front());
    return;
  }
  auto path = apps.core.resolve_snapshot_host(p).second;
  auto sel = std::string(Srv_common::detail::trim(f.sel_text));
  if (Srv_common::is_janet_filename(path)) {
    // A selection reloads only that text into the running app, as it stands.
    if (!sel.empty()) Daemon_apps::reload_janet_app(apps, ctx, path, sel, {.transactional = false});
    else Daemon_apps::run_janet_source_smart_on(apps, ctx, path, p.body);
  } else if (!sel.empty()) {
    // Selected text is run as a shell command for a user, but a frame that comes from a program
    // gets a refusal in the status instead.
    if (f.from_program()) apps.core.set_status(program_shell_refusal(f.word));
    else apps.start_shell_job_on(ctx, f.context.cwd, sel, "");
  } else {
    apps.core.set_status(run_no_cell_hint);
  }
}

void live_run(DaemonApps& apps, const Host_ptr& ctx, const Exec_frame& f) {
  auto& p = *f.panel;
  auto cells = mox_workspace::Cells::parse_cells(p.body);
  auto path = apps.core.resolve_snapshot_host(p).second;
  if (cells.empty() && Srv_common::is_janet_filename(path)) {
    Daemon_apps::reload_janet_app(apps, ctx, path, p.body, {.quiet = true, .transactional = true});
    return;
  }
  if (auto cell = cell_at_caret(p, cells)) {
    apps.run_cell_on(ctx, true, p.panel_id, f.context.cwd, *cell);
    return;
  }
  // With the caret outside the cells they are run in body order: three cells give three runs, and
  // an empty list gives none.
  for (auto& c : cells) apps.run_cell_on(ctx, true, p.panel_id, f.context.cwd, c);
}

}  // namespace Daemon_events::Run_words
