#pragma once
// What the daemon does when a background connect to a host ends: a connected host is mounted,
// its caches warmed, its multiplexer cursor set past the events from before the connection and
// the host saved; a failed connect becomes one +Errors entry that shows the endpoint without its
// token.

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_events::Host_events {

void host_connected(Daemon_apps::DaemonApps& apps, Daemon_core::InternalEvent::Host_connected& e);
void host_connect_failed(Daemon_apps::DaemonApps& apps, const Daemon_core::InternalEvent::Host_connect_failed& e);

}  // namespace Daemon_events::Host_events
