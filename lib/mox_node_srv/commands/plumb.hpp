#pragma once
// Plumbed tokens and closed panels. A token goes down a fixed chain (Janet programs, the
// built-in @-tokens, a job number, a directory tree, an address, a file or directory on a host)
// and ends, when nothing takes it, in a search of the panel. Plumbing opens and looks: it never
// runs the token as a command line. A closed panel leaves nothing behind in the daemon.

#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/commands/daemon_apps.hpp"

namespace Daemon_events::Plumb {

using Daemon_apps::DaemonApps;
using Daemon_core::DaemonCore;
using Panel_ipc::PanelSnapshot;

inline constexpr int hook_on_plumb = 4;

void handle_plumb(DaemonCore& core, DaemonApps& apps, const Panel_ipc::msg::Plumb_event& e);
void handle_closed(DaemonCore& core, DaemonApps& apps, const Panel_ipc::msg::Closed_event& e);

// Opens the path of the token on its host (named in it, else the context's) under the context's
// working directory; a token that names nothing there is looked for in the panel.
void open_location(DaemonCore& core, DaemonApps& apps, const Daemon_core::Panel_context& cx, std::string_view token,
                   const std::optional<PanelSnapshot>& panel);

// A search of the token in the panel from its selection; the match is selected and shown.
void fallback_look(DaemonCore& core, std::string_view token, const std::optional<PanelSnapshot>& panel);

}  // namespace Daemon_events::Plumb
