#pragma once
// Panel calls whose replies nobody waits on, sent to the desktop together: it answers a run of
// them in one pass where one call at a time waits a pass each.

#include <span>

#include "mox_node_srv/daemon/daemon_core.hpp"

namespace Daemon_core {

// Sends every request, then reads their replies in order; events read meanwhile are queued as
// DaemonCore::rpc queues them. The requests must be ones that may be repeated and whose replies
// the core's shadow of the desktop does not follow (Mark_saved, Mark_panel_host): after a
// transport failure those not yet answered go through DaemonCore::rpc one at a time, which
// connects again.
void rpc_notes(DaemonCore& core, std::span<const Panel_ipc::PanelIpcRequest> requests);

}  // namespace Daemon_core
