#pragma once
// The event component of the workspace daemon: what every desktop event and every multiplexer
// change means. Built once per daemon run over the core and the action library.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"
#include "mox_node_srv/commands/ui_bridge.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"

namespace Daemon_events {

using Daemon_apps::DaemonApps;
using Daemon_core::DaemonCore;
using Daemon_core::Host_ptr;

// How often a host's multiplexer is polled from the daemon's tick.
inline constexpr double mux_poll_busy_s = 0.035;
// How often an open +Mux table is redrawn while jobs of its host run, so their ELAPSED goes on.
inline constexpr double mux_table_refresh_s = 1.0;
inline constexpr double mux_poll_idle_s = 0.075;
// How often a remote host's UI bridge is pumped on a link without pushes: busy (programs
// connected, frames pending, a boost running) and idle.
inline constexpr double ui_pump_busy_s = 0.012;
inline constexpr double ui_pump_idle_s = 0.14;
// How often a remote host's multiplexer mirror is brought up to date from the tick, on a link
// without pushes: nothing wanted, wanted while a panel is busy, wanted while none is.
inline constexpr double panel_sync_idle_s = 3.0;
inline constexpr double panel_sync_busy_s = 0.85;
inline constexpr double panel_sync_wanted_s = 0.3;

class DaemonEvents {
 public:
  DaemonEvents(Daemon_core::DaemonState& state, DaemonCore& core, DaemonApps& apps);
  ~DaemonEvents();
  DaemonEvents(const DaemonEvents&) = delete;
  DaemonEvents& operator=(const DaemonEvents&) = delete;

  void apply_mux_event(const Host_ptr& ctx, const Mux::MuxEvent& e);
  void poll_host_mux_tick(const Host_ptr& ctx);
  void handle_event(const Panel_ipc::PanelIpcMessage& m);
  void handle_internal_event(Daemon_core::InternalEvent_t& e);
  void pump_host_ui_bridge(const Host_ptr& ctx, bool force);
  void register_remote_push();

  // The daemon loop's tick: polls each host's multiplexer at the throttled rate, pumps the remote
  // hosts' UI bridges and, for nodes without pushes, syncs their panel mirrors; drain runs after
  // each of these tasks.
  void host_tick(double now, const std::function<void()>& drain);

 private:
  Daemon_core::DaemonState& state_;
  DaemonCore& core_;
  DaemonApps& apps_;
  std::unique_ptr<Exec_ops> ops_;
  std::unique_ptr<Ui_bridge::Bridge> bridge_;
  class Shared_snaps;
  // The jobs (host alias, job id) of the notebook cells the OCaml toplevel runs, from their start
  // to their exit: their outputs are shown without the toplevel's unit answers.
  std::set<std::pair<std::string, std::int64_t>> toplevel_jobs_;
  Panel_ipc::CellOutput shown_cell_output(const Daemon_core::HostContext& c, std::int64_t job_id,
                                          const Panel_ipc::CellOutput& out) const;
  // Whether the host is push-driven.
  bool tick_ui_bridge(const Host_ptr& ctx, double now, const std::function<void()>& drain);
  void tick_panel_sync(const Host_ptr& ctx, double now, Shared_snaps& snaps, const std::function<void()>& drain);
};

// The loop's components wired to the action library and the event component, both built on the
// first call with a core (on the daemon thread).
Workspace_daemon::Components components();

}  // namespace Daemon_events
