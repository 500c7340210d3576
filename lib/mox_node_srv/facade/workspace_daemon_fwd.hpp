#pragma once
// The daemon's handle and a node link by name alone, for callers that only hold them: their
// definitions bring the whole daemon along.

namespace Workspace_daemon {
struct WorkspaceDaemonHandle;
}  // namespace Workspace_daemon

namespace Daemon_types {
class Node_link;
}  // namespace Daemon_types

namespace Mox_node_srv::Workspace_daemon {

using ::Workspace_daemon::WorkspaceDaemonHandle;
// The link to a node that a desktop opens with, handed to the daemon as its primary host.
using ::Daemon_types::Node_link;

}  // namespace Mox_node_srv::Workspace_daemon
