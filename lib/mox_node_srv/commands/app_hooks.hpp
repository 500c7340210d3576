#pragma once
// What drives a running live Janet app: the app that manages a panel and the hooks it is offered,
// the ticks of apps that define on-tick, the disk watch that reloads an app whose file changed
// behind the editor's back, and the stop of apps whose last panel closed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/commands/live_apps.hpp"

namespace Daemon_apps {

inline constexpr double tick_period_s = 0.048;

struct Managing_app {
  Host_ptr ctx;
  App_ptr app;
  int mask = 0;
};
std::optional<Managing_app> find_managing_janet_app(DaemonApps& apps, const PanelSnapshot& snap);

struct Hook_options {
  bool pass_state = false;
  bool quiet = false;
};
void dispatch_janet_hook(DaemonApps& apps, const Host_ptr& ctx, const App_ptr& app, std::string_view hook,
                         std::vector<std::string> args, Hook_options opts = {});
void poll_janet_apps_tick(DaemonApps& apps, double now);
void apply_watched_janet_change(DaemonApps& apps, const Host_ptr& ctx, std::string_view path, std::string_view text);
void poll_janet_disk_watch(DaemonApps& apps);

// The apps that served only the closed panel (or showed it as their own file) are stopped.
// cached_path is the closed panel's path as the core recorded it; open lists the panels still open.
void stop_apps_for_closed_panel(DaemonApps& apps, std::int64_t panel_id, std::string_view cached_path,
                                std::string_view host_alias, const std::vector<PanelSnapshot>& open);

}  // namespace Daemon_apps
