/*
 * Wraps the multiplexer's job calls so that callers can pass any host context and get either a
 * result or an error text. Each call first asks local_mux for the state behind the context and
 * gives up with msg_remote_mux_unavailable when there is none; otherwise it forwards to the Mux
 * function and hands its result back. Nothing is kept here between calls: the jobs, events and
 * panels belong to the MuxState.
 */
#include "mox_node_srv/commands/core_calls.hpp"

#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/dir_tree.hpp"

namespace Daemon_core {

namespace {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::ascii_lower;

// 256 × 1024, the cap handed to Mux::read_job_output for one read.
constexpr std::int64_t read_job_cap = 262'144;

// Null has two causes, a transport that is not local and a local one whose mux pointer is unset.
// Callers must test for it before they dereference, and both cases end in the same error text.
Mux::MuxState* local_mux(const HostContext& ctx) {
  auto* local = std::get_if<Daemon_types::Local_transport>(&ctx.transport);
  return local ? local->mux : nullptr;
}

}  // namespace

std::expected<Spawned_job, std::string> mux_spawn_job(DaemonCore& core, const HostContext& ctx,
                                                      std::optional<std::string> label, Mux::MuxOutputMode mode,
                                                      std::string cwd, std::string command, std::string stdin_text) {
  auto* mux = local_mux(ctx);
  if (!mux) return std::unexpected(std::string(msg_remote_mux_unavailable));
  Mux::Spawn_options o;
  o.title = std::move(label);
  // The environment is worked out for this host context and must be set before the spawn, which
  // reads it from the options.
  o.env = core.workspace_extra_env_for(ctx, std::nullopt, std::nullopt);
  auto r = Mux::spawn(*mux, o, std::move(mode), std::move(cwd), std::move(command), std::move(stdin_text));
  if (!r) return std::unexpected(r.error());
  return Spawned_job{r->summary.id, r->summary.pid};
}

// The cursor is the caller's to keep, since nothing here remembers how far an earlier poll got.
std::expected<Mux::Polled_events, std::string> mux_poll(const HostContext& ctx, std::int64_t cursor) {
  auto* mux = local_mux(ctx);
  if (!mux) return std::unexpected(std::string(msg_remote_mux_unavailable));
  return Mux::poll_events(*mux, cursor);
}

std::expected<Mux::Job_output_tail, std::string> mux_read_job(const HostContext& ctx, std::int64_t job_id) {
  auto* mux = local_mux(ctx);
  if (!mux) return std::unexpected(std::string(msg_remote_mux_unavailable));
  return Mux::read_job_output(*mux, job_id, read_job_cap);
}

std::expected<void, std::string> mux_signal_job(const HostContext& ctx, std::int64_t job_id,
                                               mox_sysmon::SysmonSignal sig) {
  auto* mux = local_mux(ctx);
  if (!mux) return std::unexpected(std::string(msg_remote_mux_unavailable));
  return Mux::signal_job(*mux, job_id, sig);
}

// Addresses jobs by the panel they belong to, where mux_signal_job takes a single job id.
std::expected<int, std::string> mux_signal_panel(const HostContext& ctx, std::int64_t panel_id,
                                                 mox_sysmon::SysmonSignal sig) {
  auto* mux = local_mux(ctx);
  if (!mux) return std::unexpected(std::string(msg_remote_mux_unavailable));
  return Mux::signal_panel_jobs(*mux, panel_id, sig);
}

std::expected<std::int64_t, std::string> mux_sync_panels(const HostContext& ctx, bool force, bool keep_outputs,
                                                         const std::vector<Mux::MuxPersistedPanel>& panels) {
  auto* mux = local_mux(ctx);
  if (!mux) return std::unexpected(std::string(msg_remote_mux_unavailable));
  return Mux::sync_panels(*mux, force, keep_outputs, panels);
}

}  // namespace Daemon_core
