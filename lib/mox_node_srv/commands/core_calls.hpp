#pragma once
// The calls of the daemon core that the commands lean on: panel lookups, the panel context of
// an event, and the multiplexer calls of a host. The local host answers them from the desktop
// and the local multiplexer; a remote host needs a node client, which this build does not have.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/mux/state.hpp"

namespace Daemon_core {

inline constexpr std::string_view msg_remote_mux_unavailable =
    "multiplexer calls to a remote host are not available in this build";

// (host alias, working directory, base directory), both directories relative to the host root.
struct PanelContext {
  std::string host;
  std::string cwd;
  std::string base;
  friend bool operator==(const PanelContext&, const PanelContext&) = default;
};

std::vector<Panel_ipc::PanelSnapshot> list_panels(DaemonCore& core);
std::optional<Panel_ipc::PanelSnapshot> get_panel(DaemonCore& core, std::int64_t id);
std::optional<Panel_ipc::PanelSnapshot> find_panel_by_host_path(DaemonCore& core, std::string_view alias,
                                                                std::string_view path);
PanelContext context_of_snapshot(DaemonCore& core, const std::optional<Panel_ipc::PanelSnapshot>& snap);

struct Spawned_job {
  std::int64_t job_id = 0;
  std::int64_t pid = 0;
};
std::expected<Spawned_job, std::string> mux_spawn_job(DaemonCore& core, const HostContext& ctx,
                                                      std::optional<std::string> label, Mux::MuxOutputMode mode,
                                                      std::string cwd, std::string command, std::string stdin_text);
std::expected<Mux::Polled_events, std::string> mux_poll(const HostContext& ctx, std::int64_t cursor);
std::expected<Mux::Job_output_tail, std::string> mux_read_job(const HostContext& ctx, std::int64_t job_id);
std::expected<std::int64_t, std::string> mux_sync_panels(const HostContext& ctx, bool force, bool keep_outputs,
                                                         const std::vector<Mux::MuxPersistedPanel>& panels);

}  // namespace Daemon_core
