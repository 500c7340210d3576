#pragma once
// The daemon's calls into the multiplexer of any host (the local one directly, a remote one
// through its node client), the digest-keyed panel-mirror sync, and cross-host copies run as
// tracked background jobs.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/daemon/transfer_job.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/node_rpc/remote_bridge.hpp"
#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_node_srv/vfs/file_transfer.hpp"

namespace Mux_calls {

using Daemon_core::DaemonCore;
using Daemon_core::HostContext;

inline constexpr std::int64_t read_cap = 262'144;
inline constexpr std::string_view msg_remote_unavailable = "the host is not connected: its multiplexer cannot be reached";
inline constexpr std::string_view msg_remote_files_unavailable = "the host is not connected: its file service cannot be reached";

template <class T>
using Result = std::expected<T, std::string>;

// The multiplexer operations of a node client. A node link that offers them is called through
// them; every other remote host answers that this build cannot reach its multiplexer.
class Node_mux {
 public:
  virtual ~Node_mux() = default;
  virtual Result<Mux::MuxSession> mux_get_session() = 0;
  virtual Result<std::int64_t> mux_sync_panels(bool seed, bool merge, const std::vector<Mux::MuxPersistedPanel>& panels) = 0;
  virtual Result<Mux::Sync_answer> mux_sync_panels_delta(bool seed, bool merge, const std::vector<std::int64_t>& ids,
                                                         const std::vector<Mux::MuxPersistedPanel>& changed) = 0;
  virtual Result<std::int64_t> mux_close_panel(std::int64_t panel_id) = 0;
  virtual Result<Mux::Spawned> mux_spawn(const std::optional<std::string>& title, bool keep_stdin, const Mux::MuxOutputMode& mode,
                                         const std::string& cwd, const std::string& command, const std::string& stdin_data) = 0;
  virtual Result<Mux::Polled_events> mux_poll_events(std::int64_t rev) = 0;
  virtual Result<void> mux_signal_job(std::int64_t job_id, mox_sysmon::SysmonSignal sig) = 0;
  virtual Result<int> mux_signal_panel_jobs(std::int64_t panel_id, mox_sysmon::SysmonSignal sig) = 0;
  virtual Result<Mux::Job_output_tail> mux_read_job_output(std::int64_t job_id, std::int64_t cap) = 0;
};

// Runs work for a remote host's node client where its link may be used (at once on a link any
// thread may use) and blocks the calling thread, a host worker, until it has run; a closed
// bridge is an error of the work's own kind. A host without a bridge runs it on the caller.
template <class T>
Result<T> on_remote_event_loop(const std::shared_ptr<Daemon_types::Remote_bridge>& bridge,
                               const std::function<Result<T>()>& work) {
  if (!bridge || !bridge->loop) return work();
  Node_rpc::Remote_bridge::Work<T> on_loop = [&work]() -> Node_rpc::Call_result<T> {
    auto r = work();
    if (!r) return std::unexpected(Node_rpc::Remote_error{std::move(r.error())});
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*r);
  };
  auto r = Node_rpc::Remote_bridge::run_on_event_loop<T>(*bridge->loop, on_loop);
  if (!r) return std::unexpected(std::move(r.error().text));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

Result<Mux::MuxSession> mux_get_session(HostContext& ctx);
std::string panel_digest_of(const Mux::MuxPersistedPanel& p);
Result<std::int64_t> mux_sync_panels(HostContext& ctx, bool seed, bool merge, const std::vector<Mux::MuxPersistedPanel>& panels);
void mux_close_panel(HostContext& ctx, std::int64_t panel_id);
// extra_env is what the daemon gives a local job (workspace_extra_env_for); a remote job gets
// its node's own.
Result<Mux::Spawned> mux_spawn_job(HostContext& ctx, const std::optional<std::string>& title, std::optional<bool> keep_stdin,
                                   const Mux::MuxOutputMode& mode, const std::string& cwd, const std::string& command,
                                   const std::string& stdin_data, const Srv_common::Exports& extra_env = {});
Result<Mux::Polled_events> mux_poll(HostContext& ctx, std::int64_t since);
Result<void> mux_signal_job(HostContext& ctx, std::int64_t job_id, mox_sysmon::SysmonSignal sig);
int mux_signal_panel(HostContext& ctx, std::int64_t panel_id, mox_sysmon::SysmonSignal sig);
Result<Mux::Job_output_tail> mux_read_job(HostContext& ctx, std::int64_t job_id);

File_transfer::FsOps fs_ops_of_host(DaemonCore& core, const HostContext& ctx);

using Copy_done = std::function<void(const Transfer_job::TransferJob&, const Result<File_transfer::CopyProgress>&)>;
std::int64_t start_cross_host_copy(DaemonCore& core, const Daemon_core::Host_ptr& src, std::vector<std::string> src_paths,
                                   const Daemon_core::Host_ptr& dst, std::string dst_dir, File_transfer::CopyOptions opts,
                                   Copy_done done = {});
std::vector<Transfer_job::TransferJobView> snapshot_transfer_jobs(DaemonCore& core);
bool cancel_transfer_job(DaemonCore& core, std::int64_t id);
void clear_finished_transfer_jobs(DaemonCore& core);

}  // namespace Mux_calls
