#pragma once
// The words that steer running jobs: Kill and Stop signal a job named in the rest or selection,
// or every job that runs for the panel.

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"

namespace Daemon_events::Job_words {

void stop_jobs(Daemon_core::DaemonCore& core, Daemon_apps::DaemonApps& apps, const Exec_frame& f);

}  // namespace Daemon_events::Job_words
