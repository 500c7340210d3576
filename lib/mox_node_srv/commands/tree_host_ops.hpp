#pragma once
// The daemon's answers to the host operations that the directory-tree and multiplexer panel
// programs call (hosts, listings, multiplexer status, tree state, and the workspace actions a
// tree hands back: mark-host, open-path, plumb-path), installed on the control server once the
// daemon's components exist. Local operations that need no daemon state are answered as a
// control server without a daemon answers them.

#include <cstdint>
#include <string>
#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_events::Tree_host_ops {

using Daemon_apps::DaemonApps;
using Daemon_core::DaemonCore;

// Parses "root TAB filter TAB expanded-lines" into the mirror of a tree panel.
Daemon_core::DirMirror parse_dir_sync(std::string_view host, std::string_view payload);

// Sets the control server's host-operation handler over this daemon run.
void install(DaemonCore& core, DaemonApps& apps);

}  // namespace Daemon_events::Tree_host_ops
