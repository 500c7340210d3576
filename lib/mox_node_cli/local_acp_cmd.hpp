#pragma once
// The `local-acp` command: the offline ACP agent on standard input and output, its settings taken
// from the options with the numbers raised to their minimums.

#include <vector>

#include "mox_node_srv/facade/local_acp.hpp"
#include "mox_platform/cli.hpp"

namespace Local_acp_cmd {

// The command's options, their defaults those of Mox_node_srv::Local_acp::default_config.
std::vector<Cli::Opt> options(const Mox_node_srv::Local_acp::LocalAcpConfig& defaults);
Mox_node_srv::Local_acp::LocalAcpConfig config_of(const Cli::Args& a, const Mox_node_srv::Local_acp::LocalAcpConfig& defaults);
int action(const Cli::Args& a, const Mox_node_srv::Local_acp::LocalAcpConfig& defaults);

}  // namespace Local_acp_cmd
