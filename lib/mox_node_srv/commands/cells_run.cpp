// Running all the cells of a notebook: one after another, each started once the one before has
// ended, because a notebook's later cells read what the earlier ones wrote.
#include <format>
#include <iterator>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_apps {

void DaemonApps::run_all_cells_on(const Host_ptr& ctx, bool quiet, std::int64_t panel_id, std::string_view cwd,
                                  std::vector<mox_workspace::NotebookCell> cells) {
  if (cells.empty()) return;
  // A new run of the same panel takes over; the cell still running from the old one ends unheard.
  cells_runs_[panel_id] =
      Cells_run{ctx, quiet, std::string(cwd),
                std::deque<mox_workspace::NotebookCell>(std::make_move_iterator(cells.begin()),
                                                        std::make_move_iterator(cells.end()))};
  start_next_cell(panel_id);
}

bool DaemonApps::start_next_cell(std::int64_t panel_id) {
  for (;;) {
    auto it = cells_runs_.find(panel_id);
    if (it == cells_runs_.end()) return false;
    auto& r = it->second;
    if (r.rest.empty()) {
      if (!r.quiet) core.set_status(std::format("RunAll → {} cell(s) ran", r.ran));
      cells_runs_.erase(it);
      return false;
    }
    auto cell = std::move(r.rest.front());
    r.rest.pop_front();
    r.index = cell.index;
    auto counted = core.cell_run_counts.find(panel_id);
    r.run = (counted == core.cell_run_counts.end() ? 0 : counted->second) + 1;
    // Copies: a cell that ends at once (a spawn refused on the local host) ends this run inside
    // the call, and the entry with it.
    auto ctx = r.ctx;
    auto cwd = r.cwd;
    bool quiet = r.quiet;
    const bool at_once = cell.lang == "canvas";
    run_cell_on(ctx, quiet, panel_id, cwd, cell);
    if (!at_once) return true;
    // A canvas is built during the call and never fails.
    if (auto again = cells_runs_.find(panel_id); again != cells_runs_.end()) ++again->second.ran;
  }
}

bool DaemonApps::cell_run_ended(std::int64_t panel_id, int index, int run, const std::optional<std::string>& failure) {
  auto it = cells_runs_.find(panel_id);
  if (it == cells_runs_.end()) return false;
  auto& r = it->second;
  // Another run of the panel's cells (a single Run, or the cell of a run taken over) leaves the mark
  // to its own end: an end that never comes must not keep the panel busy for good.
  if (r.index != index || r.run != run) return false;
  ++r.ran;
  if (failure) {
    if (!r.quiet) core.set_status(std::format("RunAll stopped at cell [{}]: {}", index, *failure));
    cells_runs_.erase(it);
    return false;
  }
  return start_next_cell(panel_id);
}

}  // namespace Daemon_apps
