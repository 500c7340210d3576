#pragma once
// The job multiplexer: its session, jobs and daemon.

#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/handoff.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/mux/jobs_table.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/mux/state.hpp"

namespace Mox_node_srv {

namespace Mux {
using ::Mux::create;
using ::Mux::format_jobs_table;
using ::Mux::get_session;
using ::Mux::persisted_panel_digest;
using ::Mux::persisted_panels_digest;
using ::Mux::read_job_delta;
using ::Mux::read_job_output;
using ::Mux::request_shutdown;
using ::Mux::signal_job;
using ::Mux::spawn;
using ::Mux::write_stdin;

using ::Mux::Background;
using ::Mux::daemon_info;
using ::Mux::ring_cap;
using ::Mux::follow_read_cap;
}  // namespace Mux

}  // namespace Mox_node_srv
