#pragma once
// Where the workspace meets the Janet programs it runs for itself and for the user: plumb rules
// registered by programs, the editable sources of the system programs, their copies on remote
// nodes and the reload of running VMs after a Put of one of them. Daemon thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Janet_ctl {
class JanetCtlServer;
}

namespace Daemon_apps {

inline constexpr std::string_view sys_source_usage_prefix = "SysSource: choose one of ";

// True when a plumb rule took the token.
bool dispatch_registered_plumb_rules(DaemonApps& apps, std::optional<std::int64_t> origin_id, bool from_tag,
                                     std::string_view token);
void open_sys_source_panel(DaemonApps& apps, std::string_view name);
void sync_sys_janet_to_remotes(DaemonApps& apps);
void reload_sys_janet_after_put(DaemonApps& apps, Janet_ctl::JanetCtlServer& ctl, std::string_view name,
                                std::string_view rel_path, std::string_view display_path, std::string_view text,
                                bool quiet);

}  // namespace Daemon_apps
