#pragma once
// Files under a workspace's .mox/sys/ become code the desktop runs: no agent writes them, through
// the desktop's ACP client or the offline agent's own tools alike.

#include <string>
#include <string_view>

namespace Acp_client {

inline constexpr std::string_view msg_sys_write_refused = "writes under .mox/sys/ are refused";

// Whether the absolute path `target` would land under root's .mox/sys/, a link on the way included.
bool under_sys_scripts(const std::string& root, const std::string& target);

}  // namespace Acp_client
