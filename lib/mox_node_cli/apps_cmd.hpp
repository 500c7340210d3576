#pragma once
// `apps`: the catalogue of shipped programs, then the workspace's own programs.

#include <string>
#include <string_view>
#include <vector>

namespace Mox_node_cli {

// The fixed catalogue of what ships with the system.
const std::string& apps_catalogue_text();

// A Janet, notebook or Markdown file that is not one of the agent or read-me notes.
bool is_user_prog(std::string_view name);

// The workspace's programs: ".", "apps", "tools" and "scripts" in that order, names in byte order,
// shipped programs left out.
std::vector<std::string> scan_user_programs(const std::string& workspace);

// The whole text `apps` prints for a workspace.
std::string apps_listing(const std::string& workspace);

}  // namespace Mox_node_cli
