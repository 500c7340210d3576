/*
 * Sends multiplexer calls to the multiplexer in this process or over the node's link, by the
 * host's transport, and runs file copies between hosts. Remote calls run on the event loop of the
 * host's bridge while the caller waits for the result. Panel syncs keep digests in the host
 * context, so that a later sync can send just the changed panels. A copy is entered in the core's
 * job list before its task starts; the task, listings and clearing work on that state under
 * transfer_lock, and cancelling sets a flag that the copy is given.
 */
#include "mox_node_srv/daemon/mux_calls.hpp"

#include <algorithm>
#include <format>
#include <memory>

#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/node_rpc/copy_node.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/vfs/copy_progress_text.hpp"

namespace Mux_calls {

namespace {

using Daemon_types::Local_transport;
using Daemon_types::Remote_transport;
using Srv_common::detail::trim;

constexpr std::string_view msg_no_local_mux = "no multiplexer on this host";
constexpr double status_every_s = 0.5;

Mux::MuxState* local_mux(HostContext& ctx) {
  auto* l = std::get_if<Local_transport>(&ctx.transport);
  return l ? l->mux : nullptr;
}

// The node client's multiplexer calls, when its link has them.
Node_mux* node_mux(const HostContext& ctx) {
  auto* r = std::get_if<Remote_transport>(&ctx.transport);
  return r && r->client ? dynamic_cast<Node_mux*>(r->client.get()) : nullptr;
}

// Runs one call against the node's multiplexer, or fails if the link has none. The std::get below
// cannot throw, since node_mux returns a pointer just for a remote transport.
template <class T>
Result<T> remote(const HostContext& ctx, const std::function<Result<T>(Node_mux&)>& call) {
  auto* n = node_mux(ctx);
  if (!n) return std::unexpected(std::string(msg_remote_unavailable));
  auto& bridge = std::get<Remote_transport>(ctx.transport).bridge;
  return on_remote_event_loop<T>(bridge, [&] { return call(*n); });
}

// Runs a copy's node calls where the node's link may be used, the copying thread waiting. A call
// that the host's bridge refuses (the host was torn down) is not run, and fails as the bridge does.
File_transfer::CopyRunner bridge_runner(std::shared_ptr<Daemon_types::Remote_bridge> bridge) {
  return File_transfer::CopyRunner{[bridge = std::move(bridge)](const std::function<void()>& call) {
    (void)on_remote_event_loop<void>(bridge, [&call]() -> Result<void> {
      call();
      return {};
    });
  }, std::string(Node_rpc::Remote_bridge::msg_closed)};
}

// The words are indexed by the variant's alternative, so their order must follow that of
// CopyStatus.
std::string_view state_word(const File_transfer::CopyStatus& s) {
  static constexpr std::string_view words[] = {"running", "done", "cancelled", "error"};
  return words[s.index()];
}

// The last report leaves the path of the file being copied as the job showed it.
void copy_progress_into(Transfer_job::TransferJob& j, const File_transfer::CopyProgress& p, bool with_path) {
  // The path is taken out first because the assignment overwrites the whole progress; it is put
  // back when the report's own path is not wanted.
  std::string path = std::move(j.progress.current_path);
  j.progress = p;
  if (!with_path) j.progress.current_path = std::move(path);
}

}  // namespace

Result<Mux::MuxSession> mux_get_session(HostContext& ctx) {
  Result<Mux::MuxSession> r;
  if (ctx.is_local()) {
    auto* m = local_mux(ctx);
    if (!m) return std::unexpected(std::string(msg_no_local_mux));
    r = Mux::get_session(*m);
  } else {
    r = remote<Mux::MuxSession>(ctx, [](Node_mux& n) { return n.mux_get_session(); });
  }
  // A job without an exit code counts as running: of three jobs with one exit code, two are
  // counted. A failed call leaves the last known count in place.
  if (r) ctx.mux_running_jobs = int(std::count_if(r->jobs.begin(), r->jobs.end(), [](auto& j) { return !j.exit_code; }));
  return r;
}

std::string panel_digest_of(const Mux::MuxPersistedPanel& p) { return Mux::persisted_panel_digest(p); }

// Mirrors the panels to the host's multiplexer. A local one gets the full list each time; a node
// gets just the changes when the context holds digests from an earlier sync on the same
// connection, and everything otherwise.
Result<std::int64_t> mux_sync_panels(HostContext& ctx, bool seed, bool merge, const std::vector<Mux::MuxPersistedPanel>& panels) {
  if (ctx.is_local()) {
    auto* m = local_mux(ctx);
    if (!m) return std::unexpected(std::string(msg_no_local_mux));
    return Mux::sync_panels(*m, seed, merge, panels);
  }
  auto* rt = std::get_if<Remote_transport>(&ctx.transport);
  // Read before the call, so if the connection number changes during it, the stored number no
  // longer matches and the next sync sends everything again.
  std::int64_t gen = rt && rt->client ? rt->client->conn_gen() : 0;
  Daemon_types::IntMap<std::string> digests;
  for (auto& p : panels) digests[p.id] = panel_digest_of(p);
  // The base for later deltas is recorded only after success, since digests of panels the node
  // never got would hide them from the next delta.
  auto full = [&]() -> Result<std::int64_t> {
    auto r = remote<std::int64_t>(ctx, [&](Node_mux& n) { return n.mux_sync_panels(seed, merge, panels); });
    if (r) {
      ctx.mirror_gen = gen;
      ctx.mirror_digests = digests;
    }
    return r;
  };
  // A seed, another connection or no stored digests rules out a delta. After a sync of no panels
  // the digests are empty, so the next sync is full again.
  bool has_base = !seed && ctx.mirror_gen == gen && !ctx.mirror_digests.empty();
  if (!has_base) return full();
  std::vector<std::int64_t> ids;
  std::vector<Mux::MuxPersistedPanel> changed;
  for (auto& p : panels) {
    // ids names each panel and changed holds the new or altered ones. With 1, 2 and 3 mirrored,
    // then 2 edited, 3 closed and 4 opened, ids is 1, 2, 4 and changed is 2, 4; that 3 is gone
    // shows only by its absence from ids.
    ids.push_back(p.id);
    auto it = ctx.mirror_digests.find(p.id);
    if (it == ctx.mirror_digests.end() || it->second != digests[p.id]) changed.push_back(p);
  }
  auto r = remote<Mux::Sync_answer>(ctx, [&](Node_mux& n) { return n.mux_sync_panels_delta(seed, merge, ids, changed); });
  if (!r) return std::unexpected(r.error());
  // The node can turn the delta down; the full list then goes out, and full records the new base
  // itself.
  if (r->full_sync_needed) return full();
  ctx.mirror_gen = gen;
  // The digests may be moved only here, after the last point where full could still copy them.
  ctx.mirror_digests = std::move(digests);
  return r->rev;
}

void mux_close_panel(HostContext& ctx, std::int64_t panel_id) {
  if (ctx.is_local()) {
    if (auto* m = local_mux(ctx)) (void)Mux::close_panel(*m, panel_id);
    return;
  }
  (void)remote<std::int64_t>(ctx, [&](Node_mux& n) { return n.mux_close_panel(panel_id); });
}

Result<Mux::Spawned> mux_spawn_job(HostContext& ctx, const std::optional<std::string>& title, std::optional<bool> keep_stdin,
                                   const Mux::MuxOutputMode& mode, const std::string& cwd, const std::string& command,
                                   const std::string& stdin_data, const Srv_common::Exports& extra_env) {
  if (ctx.is_local()) {
    auto* m = local_mux(ctx);
    if (!m) return std::unexpected(std::string(msg_no_local_mux));
    Mux::Spawn_options o;
    o.env = extra_env;
    o.title = title;
    o.keep_stdin = keep_stdin.value_or(false);
    return Mux::spawn(*m, o, mode, cwd, command, stdin_data);
  }
  return remote<Mux::Spawned>(
      ctx, [&](Node_mux& n) { return n.mux_spawn(title, keep_stdin.value_or(false), mode, cwd, command, stdin_data); });
}

Result<Mux::Polled_events> mux_poll(HostContext& ctx, std::int64_t since) {
  if (ctx.is_local()) {
    auto* m = local_mux(ctx);
    if (!m) return std::unexpected(std::string(msg_no_local_mux));
    return Mux::poll_events(*m, since);
  }
  return remote<Mux::Polled_events>(ctx, [&](Node_mux& n) { return n.mux_poll_events(since); });
}

Result<void> mux_signal_job(HostContext& ctx, std::int64_t job_id, mox_sysmon::SysmonSignal sig) {
  if (ctx.is_local()) {
    auto* m = local_mux(ctx);
    if (!m) return std::unexpected(std::string(msg_no_local_mux));
    return Mux::signal_job(*m, job_id, sig);
  }
  return remote<void>(ctx, [&](Node_mux& n) { return n.mux_signal_job(job_id, sig); });
}

// Gives the number from the multiplexer, with 0 also for a missing multiplexer or a failed call,
// so 0 does not show which it was.
int mux_signal_panel(HostContext& ctx, std::int64_t panel_id, mox_sysmon::SysmonSignal sig) {
  if (ctx.is_local()) {
    auto* m = local_mux(ctx);
    return m ? Mux::signal_panel_jobs(*m, panel_id, sig) : 0;
  }
  return remote<int>(ctx, [&](Node_mux& n) { return n.mux_signal_panel_jobs(panel_id, sig); }).value_or(0);
}

Result<Mux::Job_output_tail> mux_read_job(HostContext& ctx, std::int64_t job_id) {
  if (ctx.is_local()) {
    auto* m = local_mux(ctx);
    if (!m) return std::unexpected(std::string(msg_no_local_mux));
    return Mux::read_job_output(*m, job_id, read_cap);
  }
  return remote<Mux::Job_output_tail>(ctx, [&](Node_mux& n) { return n.mux_read_job_output(job_id, read_cap); });
}

// Gives the copy engine its file operations for one host. A link that is not a Client_link gets
// operations built to report that remote files are unavailable, so the copy can fail through its
// normal error path.
File_transfer::FsOps fs_ops_of_host(DaemonCore& core, const HostContext& ctx) {
  if (ctx.is_local()) return File_transfer::local_ops(core.host_abs_root(ctx), ctx.alias);
  auto& r = std::get<Remote_transport>(ctx.transport);
  auto* link = dynamic_cast<Daemon_types::Client_link*>(r.client.get());
  if (!link) return File_transfer::unavailable_ops(ctx.alias, std::string(msg_remote_files_unavailable));
  // The aliasing pointer keeps the whole link (and with it the node client) alive for the copy.
  std::shared_ptr<Node_rpc::NodeClient> conn(r.client, &link->client());
  return File_transfer::remote_ops(ctx.alias, bridge_runner(r.bridge), Node_rpc::copy_node(std::move(conn)));
}

// Records the job, starts the copy on its own task and returns the id at once. The outcome reaches
// the caller through done and the job list, not through the return value.
std::int64_t start_cross_host_copy(DaemonCore& core, const Daemon_core::Host_ptr& src, std::vector<std::string> src_paths,
                                   const Daemon_core::Host_ptr& dst, std::string dst_dir, File_transfer::CopyOptions opts,
                                   Copy_done done) {
  auto job = std::make_shared<Transfer_job::TransferJob>();
  {
    std::lock_guard lk(core.transfer_lock);
    job->id = core.next_transfer_id++;
    job->src_alias = src->alias;
    job->src_paths = src_paths;
    job->dst_alias = dst->alias;
    job->dst_dir = dst_dir;
    job->started_at = Srv_common::wall_now();
    // New jobs go to the front, so the resize drops the oldest. A dropped job that is still
    // copying goes on, as its task holds its own pointer to it.
    core.transfer_jobs.insert(core.transfer_jobs.begin(), job);
    if (core.transfer_jobs.size() > Transfer_job::max_jobs) core.transfer_jobs.resize(Transfer_job::max_jobs);
  }
  auto* c = &core;
  core.spawn_async([c, job, src, dst, src_paths = std::move(src_paths), dst_dir = std::move(dst_dir),
                    opts = std::move(opts), done = std::move(done)] {
    auto s_ops = fs_ops_of_host(*c, *src);
    auto d_ops = fs_ops_of_host(*c, *dst);
    // Closes both sides on each way out of the task, exceptions included. Being declared after the
    // two operations, it is destroyed before them, while its references still hold.
    struct Closer {
      File_transfer::FsOps& a;
      File_transfer::FsOps& b;
      ~Closer() {
        a.close();
        b.close();
      }
    } closer{s_ops, d_ops};
    std::vector<std::string> sources;
    for (auto& p : src_paths) sources.push_back(c->normalize_rel_for_host(*src, p));
    std::string d(trim(dst_dir));
    std::string dest;
    // A trailing slash is kept through normalization, so that "out/" and "out" can still be told
    // apart in dest; "out\" also ends in '/'. A lone "/" is one character long and takes the plain
    // branch.
    if (d.size() >= 2 && (d.back() == '/' || d.back() == '\\')) {
      dest = c->normalize_rel_for_host(*dst, d);
      if (!dest.ends_with('/')) dest += '/';
    } else {
      dest = c->normalize_rel_for_host(*dst, d);
    }
    // A job reads as finished only once its finish time is stamped below, so a
    // listing never shows a finished job whose elapsed time still runs.
    // The desktop's status line follows a running copy a few times a second, in the words of the
    // terminal's progress line.
    auto shown_at = std::make_shared<double>(0.0);
    auto progress = [c, job, shown_at](const File_transfer::CopyProgress& p) {
      double started = 0;
      {
        std::lock_guard lk(c->transfer_lock);
        copy_progress_into(*job, p, true);
        // Whatever status the report carries, the job stays Running until the block after
        // copy_many sets the final one.
        job->progress.status = File_transfer::Status::Running{};
        started = job->started_at;
      }
      const double now = Srv_common::wall_now();
      // shown_at starts at 0, so the first report in the copying phase is shown at once. After
      // that, reports at 10.0, 10.3 and 10.5 s show the first and the third.
      if (p.phase != "copying" || now - *shown_at < status_every_s) return;
      *shown_at = now;
      auto text = std::format("Transfer #{}: {}", job->id, File_transfer::progress_text(p, now - started));
      // This callback runs on the copying task, so the status change is queued for the daemon
      // instead of being made here.
      c->enqueue_int(Daemon_core::InternalEvent::Run{[c, text = std::move(text)] { c->set_status(text); }});
    };
    auto r = File_transfer::copy_many(&job->cancel, progress, opts, s_ops, sources, d_ops, dest);
    {
      std::lock_guard lk(c->transfer_lock);
      // Finish time and final status are set under one lock, so a listing sees both or neither.
      job->finished_at = Srv_common::wall_now();
      if (!r) {
        job->progress.phase = "error";
        job->progress.status = File_transfer::Status::Failed{r.error()};
      } else {
        copy_progress_into(*job, *r, false);
      }
    }
    // Called on the copying task with transfer_lock released, so done may list or cancel jobs
    // without blocking on itself.
    if (done) done(*job, r);
  });
  return job->id;
}

// Copies the jobs into plain views under the lock, so the caller can use them while copies go on.
std::vector<Transfer_job::TransferJobView> snapshot_transfer_jobs(DaemonCore& core) {
  std::vector<Transfer_job::TransferJobView> out;
  auto now = Srv_common::wall_now();
  std::lock_guard lk(core.transfer_lock);
  for (auto& j : core.transfer_jobs) {
    auto* err = std::get_if<File_transfer::Status::Failed>(&j->progress.status);
    // Of 5 skipped files with 2 not copied, the view shows 3. Elapsed time stops at the finish
    // time or runs to now; the bound at 0 covers a wall clock that was set back and a job started
    // after now was read.
    out.push_back(Transfer_job::TransferJobView{
        .id = j->id,
        .src_alias = j->src_alias,
        .src_paths = j->src_paths,
        .dst_alias = j->dst_alias,
        .dst_dir = j->dst_dir,
        .state = std::string(state_word(j->progress.status)),
        .error = err ? err->message : std::string(),
        .phase = j->progress.phase,
        .done_files = j->progress.done_files,
        .total_files = j->progress.total_files,
        // Links and special files are not skipped files of the copy: they are never copied at all.
        .skipped_files = j->progress.skipped_files - j->progress.not_copied,
        .done_bytes = j->progress.done_bytes,
        .total_bytes = j->progress.total_bytes,
        .dirs_created = j->progress.dirs_created,
        .current_path = j->progress.current_path,
        .elapsed = std::max(0.0, j->finished_at.value_or(now) - j->started_at),
    });
  }
  return out;
}

// Only raises the flag that the copy was given. True means that the job is in the list, not that
// it has stopped, and a finished job gives true as well.
bool cancel_transfer_job(DaemonCore& core, std::int64_t id) {
  std::lock_guard lk(core.transfer_lock);
  for (auto& j : core.transfer_jobs)
    if (j->id == id) {
      j->cancel.store(true);
      return true;
    }
  return false;
}

// Drops the done, cancelled and failed jobs and keeps the running ones, which can then still be
// listed and cancelled.
void clear_finished_transfer_jobs(DaemonCore& core) {
  std::lock_guard lk(core.transfer_lock);
  std::erase_if(core.transfer_jobs,
                [](auto& j) { return !std::holds_alternative<File_transfer::Status::Running>(j->progress.status); });
}

}  // namespace Mux_calls
