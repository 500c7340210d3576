// What the higher modules of the server library install in the lower ones, once, when a program
// that links the library starts.

#include "mox_node_srv/commands/daemon_events.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"

namespace {

const bool installed = (Workspace_daemon::install_default_components(&Daemon_events::components), true);

}  // namespace
