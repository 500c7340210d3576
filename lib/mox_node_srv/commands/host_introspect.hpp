#pragma once
// The state of the whole workspace in one MJVAL table for scripts: this process's memory, the
// Janet virtual machines, the desktop's panels and every host with its latency. Runs on a thread
// of its own: daemon-thread state is read only as copies (the host snapshot, and the live-app
// rows that the daemon thread itself hands over).

#include <string>
#include <string_view>

#include "mox_node_srv/daemon/daemon_core.hpp"

namespace Host_introspect {

inline constexpr int panel_stats_timeout_ms = 3000;
// How long the live-app rows may take to come back from the daemon thread.
inline constexpr int live_apps_wait_ms = 2000;
inline constexpr int first_live_app_vm_id = 1000;

// mode "no-ping" (any case, trimmed) sends nothing over the network and takes no sample.
std::string introspect(Daemon_core::DaemonCore& core, std::string_view mode);

}  // namespace Host_introspect
