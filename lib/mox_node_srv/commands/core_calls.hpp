#pragma once
// The multiplexer calls of a host that the commands lean on. The local host answers them from its
// multiplexer; a remote host needs a node client, which this build does not have.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mox_sysmon/signals.hpp"

namespace Daemon_core {

inline constexpr std::string_view msg_remote_mux_unavailable =
    "multiplexer calls to a remote host are not available in this build";

struct Spawned_job {
  std::int64_t job_id = 0;
  std::int64_t pid = 0;
};
std::expected<Spawned_job, std::string> mux_spawn_job(DaemonCore& core, const HostContext& ctx,
                                                      std::optional<std::string> label, Mux::MuxOutputMode mode,
                                                      std::string cwd, std::string command, std::string stdin_text);
std::expected<Mux::Polled_events, std::string> mux_poll(const HostContext& ctx, std::int64_t cursor);
std::expected<Mux::Job_output_tail, std::string> mux_read_job(const HostContext& ctx, std::int64_t job_id);
std::expected<void, std::string> mux_signal_job(const HostContext& ctx, std::int64_t job_id,
                                               mox_sysmon::SysmonSignal sig);
// The number of jobs of the (host-side) panel id that were signalled.
std::expected<int, std::string> mux_signal_panel(const HostContext& ctx, std::int64_t panel_id,
                                                 mox_sysmon::SysmonSignal sig);
std::expected<std::int64_t, std::string> mux_sync_panels(const HostContext& ctx, bool force, bool keep_outputs,
                                                         const std::vector<Mux::MuxPersistedPanel>& panels);

}  // namespace Daemon_core
