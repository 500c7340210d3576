#pragma once
// The ACP client that drives an agent process.

#include "mox_node_srv/agent/acp_client.hpp"

namespace Mox_node_srv {

namespace Acp_client {
using ::Acp_client::cancel;
using ::Acp_client::poll_snapshot;
using ::Acp_client::prompt;
using ::Acp_client::respond_permission;
using ::Acp_client::set_auto_approve;
using ::Acp_client::set_config_option;
using ::Acp_client::set_mode;
using ::Acp_client::start;
using ::Acp_client::step;
using ::Acp_client::stop;
using ::Acp_client::wait_ready;
}  // namespace Acp_client

}  // namespace Mox_node_srv
