#pragma once
// The words that save, reload, find and create file panels: Put, Putall, Get and Refresh, Open
// and Find, New, NewCol, NewStack and Split. File access on a host runs on the host's worker;
// the outcome comes back to the daemon thread as status lines, panel requests and +Errors entries.

#include <functional>
#include <string>
#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"

namespace Daemon_events::File_words {

using Daemon_apps::DaemonApps;
using Daemon_core::DaemonCore;
using Daemon_core::HostContext;

inline constexpr std::string_view open_usage =
    "Open: browse tree, or run `Open /path`, `Open ~/file`, `Open @host:/path` (Ctrl+O)";
inline constexpr std::string_view put_usage = "Put: edit filename (or @host:filename) at start of tag bar first";
inline constexpr std::string_view apps_refreshed = "refreshed +Apps catalog";

// True for the words this module answers.
bool is_file_word(std::string_view word);
// Runs one of those words on a built frame.
void run(DaemonCore& core, DaemonApps& apps, const Exec_frame& f);

// The argument joined to the working directory; when the two directories differ and that path
// is missing on the host, the same argument under the base directory if it exists there.
std::string resolve_arg_on(DaemonCore& core, const HostContext& ctx, std::string_view cwd, std::string_view base,
                           std::string_view arg);
// Asks the host's directory program to refresh the trees open on it; done runs once that is
// queued, at once when no tree of the host is open.
void refresh_open_trees_for_host(DaemonCore& core, std::function<void()> done, std::string_view alias);

// Whether a panel is saved by Putall; gives its (host, path).
std::optional<std::pair<std::string, std::string>> save_candidate(DaemonCore& core, const PanelSnapshot& p);

}  // namespace Daemon_events::File_words
