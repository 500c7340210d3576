#pragma once
// The workspace daemon: the thread inside the desktop process that carries out the workspace's
// commands. The desktop starts it, pumps it every 5 ms and stops it; the thread reads the desktop's
// events, drains its queues and runs the periodic work.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/daemon/daemon_profiles.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/mux/state.hpp"

namespace Workspace_daemon {

using Daemon_core::DaemonCore;
using Daemon_core::DaemonState;
using Daemon_core::InternalEvent_t;

inline constexpr int drain_limit = 64;
inline constexpr int wait_pending_ms = 0;
inline constexpr int wait_busy_ms = 2;
inline constexpr int wait_idle_ms = 10;
inline constexpr double disk_watch_every = 0.5;
inline constexpr std::string_view ctl_marker_name = ".mox_ctl";
inline constexpr std::string_view sock_marker_name = ".mox_sock";

// The components built over the core: commands and apps, events (profiles and host operations
// are still to come). Tests install their own to see what the loop hands them.
struct Components {
  std::function<void(DaemonCore&, const Panel_ipc::PanelIpcMessage&)> handle_event;
  std::function<void(DaemonCore&, InternalEvent_t&)> handle_internal_event;
  std::function<void(DaemonCore&, double now)> poll_janet_apps_tick;
  std::function<void(DaemonCore&)> poll_janet_disk_watch;
  // Once per pass, after the events: the hosts' throttled polls, pumps and panel syncs. drain
  // serves what came back meanwhile; the tick calls it after each task it ran.
  std::function<void(DaemonCore&, double now, const std::function<void()>& drain)> host_tick;
  // The exit sequence's, for every host still mounted.
  std::function<void(DaemonCore&, const Daemon_core::Host_ptr&)> teardown_host;
  // After a remote primary's panels came back from its multiplexer's session (its job logs are
  // read again from there).
  std::function<void(DaemonCore&, const Daemon_core::Host_ptr&, const Mux::MuxSession&)> reattached;
  // What the primary host's first cache refresh completes with.
  std::function<void(DaemonCore&)> refresh_settings_panel_if_open;
  // Builds the host operations over the core and the profiles, hooks them to the control server
  // and greets the desktop; what it answers keeps them until the loop ends. Without it the loop
  // only subscribes.
  std::function<std::shared_ptr<void>(DaemonCore&, Daemon_profiles::DaemonProfiles&)> start_host_ops;
  // What the profiles reach beyond the core; without it they do what the core alone can.
  std::function<Daemon_profiles::Profile_hooks(DaemonCore&)> profile_hooks;
};
// The components a start without components of its own runs: the commands and apps, which sit
// above this module and install their maker here when the library is initialised. With none
// installed, the loop only subscribes.
void install_default_components(std::function<Components()> make);
Components default_components();

struct Start_options {
  std::optional<Panel_ipc::Theme> theme;
  Workspace_cfg::Path settings_path;
  std::optional<std::string> startup_profile;
  std::string ui_addr;
  std::string root;
  Components components = default_components();
  // The node the desktop was opened with: mounted before the daemon starts, as its primary host.
  std::shared_ptr<Daemon_types::Node_link> primary_remote;
  // Further nodes connected before the start, each under its alias (sanitised; one already taken
  // gives way to an alias made from the endpoint).
  std::vector<std::pair<std::string, std::shared_ptr<Daemon_types::Node_link>>> remotes;
};

struct WorkspaceDaemonHandle {
  std::shared_ptr<DaemonState> state;
  std::string root;
  Mux::State_ptr mux;
  std::shared_ptr<Janet_ctl::JanetCtlServer> ctl;  // after mux: the server uses it until it stops
  std::optional<std::string> ctl_addr;
  std::atomic<bool> marker_written{false};
  std::optional<std::pair<std::string, std::string>> ctl_marker;
  std::jthread thread;
  ~WorkspaceDaemonHandle();
};
using Handle_ptr = std::unique_ptr<WorkspaceDaemonHandle>;

Handle_ptr start_workspace_daemon(Start_options opts);
bool is_daemon_seeded(const WorkspaceDaemonHandle& h);
void pump_workspace_daemon(WorkspaceDaemonHandle& h);
void request_stop_workspace_daemon(WorkspaceDaemonHandle& h);
void stop_workspace_daemon(WorkspaceDaemonHandle& h, const std::function<void()>& sleep = {});
std::vector<std::shared_ptr<Daemon_types::Remote_bridge>> snapshot_bridges(WorkspaceDaemonHandle& h);
void maybe_write_ctl_marker(WorkspaceDaemonHandle& h);

// The loop's parts, reachable for tests that drive a core of their own.
struct Loop {
  DaemonCore& core;
  Components& comp;
  double last_disk_watch = 0.0;
  // The last wait found the UI socket empty: the next drain leaves it to the next wait, which
  // returns at once for anything that came since.
  bool ui_quiet = false;
};
void drain_all_ui_events(Loop& l);
int choose_wait_ms(Loop& l);
void loop_pass(Loop& l);
void reattach(DaemonCore& core, const Mux::MuxSession& session);

}  // namespace Workspace_daemon
