#pragma once
// The daemon's scan of the font catalogue: one background scan at a time, its result kept in the
// core on the daemon thread, from where the host snapshot and the host listings read it.

#include <functional>
#include <vector>

#include "mox_node_srv/daemon/daemon_core.hpp"

namespace Daemon_core {

using Font_scan_done = std::function<void(const std::vector<Workspace_cfg::FontFamily>&)>;

// Starts a scan of the standard font roots unless one is running; done runs on the daemon thread
// once the catalogue is stored. A stopping daemon drops the result.
void scan_font_catalog_async(DaemonCore& core, Font_scan_done done = {});

// Makes the core's first ask for the catalogue start a scan.
void install_font_scan_hook(DaemonCore& core);

}  // namespace Daemon_core
