#pragma once
// The +Apps panel: a plain-text catalogue of @-tokens for the shipped games, monitors and tools,
// the courses, the connected hosts and the user's own programs here and on every remote host.
// Remote program lists are scanned in the background, cached, and written only when they change.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_apps {

inline constexpr std::string_view apps_badge = "APPS";
inline constexpr std::string_view apps_title = "+Apps";
inline constexpr std::string_view apps_tag = "+Apps  Refresh  Del | ";
inline constexpr std::array<std::string_view, 5> catalog_scan_dirs = {".", "apps", "tools", "scripts", "~/.mox/apps"};

bool is_catalog_user_prog(std::string_view name);
// The program paths of a host's scanned directories; a listing that fails counts as empty.
std::vector<std::string> scan_host_progs_blocking(DaemonApps& apps, const HostContext& ctx);

// What the catalogue is written from: remote aliases in order, each with its display line
// text (none when the alias has no host context), the local programs and the cached remote ones.
struct Catalog_remote {
  std::string alias;
  std::optional<std::string> endpoint;  // shown without a token
};
struct Catalog_input {
  std::vector<Catalog_remote> remotes;
  std::vector<std::string> local_progs;
  std::vector<std::vector<std::string>> remote_progs;  // one list per remote, in the same order
};
std::string format_apps_catalog(const Catalog_input& in);
std::string build_apps_catalog_body(DaemonApps& apps);

std::optional<PanelSnapshot> find_apps_panel(DaemonApps& apps);
void refresh_remote_apps_async(DaemonApps& apps);
void open_apps_panel(DaemonApps& apps, bool focus = true);

}  // namespace Daemon_apps
