#pragma once
// The command trees: the definitions both programs share, and the `mox-node` group.

#include "mox_platform/cli.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace Mox_node_cli {

// --sock and --root: how a command finds the running desktop.
std::vector<Cli::Opt> desktop_socket_options();
// -c/--connect, --root, --ca-file, --insecure, --no-quic: how a command reaches a node.
std::vector<Cli::Opt> node_client_options();

Cli::Command cmd_version(std::string_view program, std::string_view description);
Cli::Command cmd_janet(std::string_view program);

// The commands both groups include, in the groups' order, for the named program.
struct Shared_commands {
  Cli::Command apps, panel, janet, remote, plumb, setting, local_model, local_acp, ps, env;
};
Shared_commands shared_commands(std::string_view program);

Cli::Command node_group();

// The whole of `mox-node`.
int run_node_cli(int argc, char** argv);

}  // namespace Mox_node_cli
