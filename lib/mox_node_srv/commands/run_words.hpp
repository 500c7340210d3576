#pragma once
// The words that run a panel: Run and Exec without a program (the cell under the caret, else the
// first; a Janet file or a selected command line when there is no cell), LiveRun, and the named
// programs of Run with a target and of the shipped-app words.

#include <optional>
#include <string>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"

namespace Daemon_events::Run_words {

inline constexpr std::string_view run_no_cell_hint = "Run: add a ```janet / ```sh / ```python cell (or click +Cell)";

void run_cells(Daemon_apps::DaemonApps& apps, const Daemon_core::Host_ptr& ctx, const Exec_frame& f);
void live_run(Daemon_apps::DaemonApps& apps, const Daemon_core::Host_ptr& ctx, const Exec_frame& f);

}  // namespace Daemon_events::Run_words
