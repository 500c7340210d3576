#pragma once
// One search order for the programs the system starts, the `mox` command shim that spawned shells
// can call, and which agent tools and local model this host offers.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Srv_common {

// Something exists at the path and it is not a directory.
bool is_regular_file(const std::string& path);
// The executable's directory, then, only when the executable lies inside the working directory's
// tree, the two bin directories of a development build there.
std::vector<std::string> local_build_bin_dirs();
std::optional<std::string> find_local_mox_exe();
std::optional<std::string> mox_cli_shim_dir();
// (resolved path, invoked path) of the running program.
std::pair<std::string, std::string> resolve_self_executable();
// Keeps the link "mox" in the shim directory pointing at a usable main program; its path, or none.
std::optional<std::string> ensure_mox_cli_shim();
std::vector<std::string> augmented_search_dirs();
// The first executable (not merely existing) file of that name along augmented_search_dirs; a
// name with a "/" is checked as it is.
std::optional<std::string> find_executable(const std::string& name);
bool has_optional_local_model_ready();
std::vector<std::string> discover_node_agents();

}  // namespace Srv_common
