#pragma once
// The server library as outside code (the desktop session, the command line, the programs) may
// reach it: the server commons and one namespace per submodule holding the operations callable
// from outside. Each name is the submodule's own operation; nothing here adds behaviour. Where
// the submodule calls an operation by a longer name, the member forwards to it unchanged; the
// operations of a node client's connection are the members of its class. After its operations
// each namespace names the types they take and answer, and what outside callers need besides.
// Each namespace has a header of its own in this folder, so that a caller includes the ones it
// uses; this one gathers them all.

#include "mox_node_srv/facade/acp_client.hpp"
#include "mox_node_srv/facade/agent_stream.hpp"
#include "mox_node_srv/facade/badge.hpp"
#include "mox_node_srv/facade/file_transfer.hpp"
#include "mox_node_srv/facade/janet_cli.hpp"
#include "mox_node_srv/facade/json.hpp"
#include "mox_node_srv/facade/local_acp.hpp"
#include "mox_node_srv/facade/local_model.hpp"
#include "mox_node_srv/facade/mux.hpp"
#include "mox_node_srv/facade/node_client.hpp"
#include "mox_node_srv/facade/node_janet.hpp"
#include "mox_node_srv/facade/node_server.hpp"
#include "mox_node_srv/facade/panel_ipc.hpp"
#include "mox_node_srv/facade/profiles.hpp"
#include "mox_node_srv/facade/srv_common.hpp"
#include "mox_node_srv/facade/sys_janet.hpp"
#include "mox_node_srv/facade/vfs_client.hpp"
#include "mox_node_srv/facade/vfs_server.hpp"
#include "mox_node_srv/facade/workspace_cfg.hpp"
#include "mox_node_srv/facade/workspace_daemon.hpp"
#include "mox_node_srv/facade/workspace_daemon_fwd.hpp"
