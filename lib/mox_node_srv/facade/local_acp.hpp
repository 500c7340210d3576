#pragma once
// The local ACP server over a local model, and the checks of what it runs.

#include "mox_node_srv/agent/local_acp_config.hpp"
#include "mox_node_srv/agent/local_acp_server.hpp"
#include "mox_node_srv/agent/mox_command_tool.hpp"
#include "mox_node_srv/agent/workspace_tools.hpp"

namespace Mox_node_srv {

namespace Local_acp {
using ::Local_acp::default_config;
using ::Local_acp::default_config_of_env;
using ::Local_acp::strip_cloud_mox_wrapper;
using ::Local_acp::extract_janet_fences;
using ::Local_acp::check_janet_code;
using ::Local_acp::validate_mox_command;
using ::Local_acp::run_stdio;

using ::Local_acp::LocalAcpConfig;
}  // namespace Local_acp

}  // namespace Mox_node_srv
