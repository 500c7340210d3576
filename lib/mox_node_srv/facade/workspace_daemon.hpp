#pragma once
// The desktop's workspace daemon and the links to nodes it is handed.

#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/daemon_types.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/facade/workspace_daemon_fwd.hpp"

namespace Mox_node_srv {

namespace Workspace_daemon {
using ::Daemon_mjval::build_image_canvas;
using ::Daemon_mjval::emit_canvas_to_env_or_stdout;
using ::Daemon_mjval::eval_declarative_canvas_cell;
using ::Workspace_daemon::start_workspace_daemon;
using ::Workspace_daemon::is_daemon_seeded;
using ::Workspace_daemon::pump_workspace_daemon;
using ::Workspace_daemon::request_stop_workspace_daemon;
using ::Workspace_daemon::stop_workspace_daemon;

using ::Workspace_daemon::Start_options;
using ::Node_client_link::Link;
using ::Daemon_mjval::make_settings_handler;
}  // namespace Workspace_daemon

}  // namespace Mox_node_srv
