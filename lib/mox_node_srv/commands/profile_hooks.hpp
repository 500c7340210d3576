#pragma once
// What Dump and Load reach in the action library: the settings panel's redraw, the live Janet
// apps, the monitor and game panels, the hosts' panel sync and agents. The daemon's profile
// component is built over these, so that a Load rebuilds the same desktop a user would.

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/daemon/daemon_profiles.hpp"

namespace Daemon_apps {

Daemon_profiles::Profile_hooks profile_hooks(DaemonApps& apps);

}  // namespace Daemon_apps
