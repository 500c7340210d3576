#pragma once
// The table an ACP session's state is answered as: 28 entries in a fixed order, keyword keys.

#include <string>

#include "mox_node_srv/agent/acp_snapshot.hpp"
#include "mox_node_srv/janet_ctl/proc_stream.hpp"

namespace Janet_ctl {

using Acp_client::Acp_choice;
using Acp_client::Acp_command;
using Acp_client::Acp_config_option;
using Acp_client::Acp_mode;
using Acp_client::Acp_permission;
using Acp_client::Acp_permission_option;
using Acp_client::Acp_plan_entry;
using Acp_client::Acp_turn_done;
using Acp_client::AcpSnapshot;

std::string build_acp_poll_mjval(const AcpSnapshot& s);

}  // namespace Janet_ctl
