#pragma once
// The daemon core: the cells every daemon component shares, the two event queues, host jobs that
// come back to the daemon thread, the UI reconnect, the host registry and host-qualified paths,
// and the panel calls that keep a shadow of the desktop's panels.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/daemon/daemon_types.hpp"
#include "mox_node_srv/daemon/host_files.hpp"
#include "mox_node_srv/daemon/sys_vms.hpp"
#include "mox_node_srv/daemon/profile_dump.hpp"
#include "mox_node_srv/daemon/transfer_job.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/daemon/workspace_fonts.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"

namespace Janet_ctl {
class JanetCtlServer;
}
namespace Mox_native_core::Janet {
class Session;
class Oneshot_stop;
}

namespace Daemon_core {

using Daemon_types::Host_ptr;
using Daemon_types::HostContext;
using Daemon_types::IntMap;
using Daemon_types::Node_link;
using Daemon_types::Remote_bridge;

inline constexpr int rpc_timeout_ms = 2500;
inline constexpr int reconnect_attempts = 12;
inline constexpr int subscribe_timeout_ms = 1500;
inline constexpr std::string_view subscribe_name = "mox-workspace-suite";
inline constexpr std::string_view untitled_title = "(untitled)";

struct Initial_remote {
  std::string alias;
  std::shared_ptr<Node_link> client;
  std::shared_ptr<Remote_bridge> bridge;
};

// What the daemon thread is started with, shared with the desktop thread that started it.
struct DaemonState {
  std::string ui_sock;
  Mox_native_core::Ipc::Conn conn;
  std::atomic<bool> stop{false};
  std::string root;
  Mux::MuxState* mux = nullptr;
  std::string primary_alias = "local";
  std::vector<Initial_remote> initial_remotes;
  std::mutex bridges_lock;
  std::vector<std::shared_ptr<Remote_bridge>> bridges;  // newest first
  Workspace_cfg::Path settings_path;
  std::atomic<Panel_ipc::Theme> theme{Panel_ipc::Theme::Dark};
  std::atomic<bool> seeded{false};
  std::atomic<bool> exited{false};
  std::optional<std::string> startup_profile;
  std::shared_ptr<Janet_ctl::JanetCtlServer> ctl;  // none when the control server could not start
};

namespace InternalEvent {
struct Host_connected {
  std::string alias, endpoint;
  std::shared_ptr<Node_link> client;
  std::function<void()> completion;
  std::optional<std::string> open_dir;  // opened on the host once it is mounted
};
struct Host_connect_failed {
  std::string alias, endpoint, error;
};
struct Run {
  std::function<void()> fn;
};
}  // namespace InternalEvent
using InternalEvent_t = std::variant<InternalEvent::Host_connected, InternalEvent::Host_connect_failed, InternalEvent::Run>;

struct HostSnapshot {
  std::string alias;
  std::string root;
  std::string abs_root;
  std::string label;
  bool local = false;
  std::string transport;
  std::string mux_build_id;
  std::string staged_bundle;
  int mux_running_jobs = 0;
  std::optional<std::vector<std::string>> agents;  // the host's agent tools, once asked
};

using Reporter = std::function<void(const std::optional<std::string>& host, std::string_view source,
                                    const std::optional<std::string>& detail, std::string_view message)>;

// A dump waiting for the settings panel to be redrawn before its file is written.
struct Pending_dump {
  std::int64_t seq = 0;
  std::string path;
  Workspace_cfg::Profile_dump::ProfileDump dump;
};

struct Async_thread {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

class DaemonCore;

// How threads that may outlive the core (Janet VM callbacks) reach its internal queue: once the
// core is gone their events are dropped.
struct Int_gate {
  std::mutex lock;
  DaemonCore* core = nullptr;
  void post(InternalEvent_t e);
};

class DaemonCore {
 public:
  // Built on the daemon thread, whose identity the core keeps.
  explicit DaemonCore(DaemonState& state);
  ~DaemonCore();
  DaemonCore(const DaemonCore&) = delete;
  DaemonCore& operator=(const DaemonCore&) = delete;

  DaemonState& state;

  Mox_native_core::Ipc::Conn ui_conn;
  std::mutex conn_lock;
  // How long a panel call waits for the desktop's reply. Tests that drive a real desktop beside a
  // full parallel run give it longer: there a software-rendered frame can hold its loop for seconds.
  int rpc_wait_ms = rpc_timeout_ms;
  // What the desktop sent while the daemon was busy. Bounded: a program that floods the desktop
  // with requests (each plumb becomes an event here) must not grow the daemon with its backlog;
  // past the bound new events are dropped and counted until the daemon has caught up.
  static constexpr std::size_t max_queued_events = 4096;
  static constexpr std::size_t max_queued_event_bytes = 8 * 1024 * 1024;
  std::deque<Panel_ipc::PanelIpcMessage> event_queue;
  std::deque<std::size_t> event_sizes;  // the encoded size of each of event_queue's events
  std::size_t queued_event_bytes = 0;
  std::uint64_t dropped_events = 0;  // since the daemon last said so
  std::deque<InternalEvent_t> internal_queue;
  std::mutex queue_lock;

  void enqueue_ev(Panel_ipc::PanelIpcMessage m);
  void enqueue_int(InternalEvent_t e);
  std::optional<Panel_ipc::PanelIpcMessage> pop_ev();
  // The events dropped since the last call, and zero from then on.
  std::uint64_t take_dropped_events();
  std::optional<InternalEvent_t> pop_int();
  bool queues_empty();

  using Enqueue_fn = void (*)(Daemon_types::HostWorker&, std::function<void()>, std::atomic<bool>*);
  // busy, when given, is the worker busy flag the caller took for this job: a stopping worker that
  // drops the job gives it back, since neither the completion nor the final action will.
  template <class R>
  void run_host_with(Enqueue_fn q, std::function<void()> final_action, const Host_ptr& ctx, std::function<R()> job,
                     std::function<void(R)> completion, std::atomic<bool>* busy = nullptr);
  template <class R>
  void run_host_hi(std::function<void()> f, const Host_ptr& c, std::function<R()> j, std::function<void(R)> k,
                   std::atomic<bool>* busy = nullptr) {
    run_host_with<R>(&Daemon_types::enqueue_host_hi, std::move(f), c, std::move(j), std::move(k), busy);
  }
  template <class R>
  void run_host_lo(std::function<void()> f, const Host_ptr& c, std::function<R()> j, std::function<void(R)> k,
                   std::atomic<bool>* busy = nullptr) {
    run_host_with<R>(&Daemon_types::enqueue_host_lo, std::move(f), c, std::move(j), std::move(k), busy);
  }

  // The caller holds conn_lock.
  bool try_reconnect_ui_sock();
  void register_bridge(const std::shared_ptr<Remote_bridge>& b);
  void unregister_bridge(const std::shared_ptr<Remote_bridge>& b);

  std::unordered_map<std::string, Host_ptr> hosts;
  std::vector<std::string> host_order{"local"};
  std::string primary_alias;
  std::vector<std::string> connecting_aliases;
  // Per alias being connected, the words that go on with the host once it is.
  std::map<std::string, std::vector<std::function<void(const Host_ptr&)>>> waiting_for_host;
  std::string active_profile = "default";
  std::string last_profile_target;
  const std::vector<Workspace_cfg::FontFamily> base_font_catalog;
  std::optional<std::vector<Workspace_cfg::FontFamily>> font_catalog;
  std::atomic<bool> font_scan_running{false};
  std::function<void()> font_scan_hook = [] {};
  const std::vector<Workspace_cfg::FontFamily>& get_font_catalog();
  Reporter worker_error_reporter = [](auto&, auto, auto&, auto) {};
  Workspace_cfg::WorkspaceSettings load_settings();
  void save_settings(const Workspace_cfg::WorkspaceSettings& s);
  Host_ptr local_ctx;

  std::mutex snapshot_lock;
  std::string snap_primary;
  Panel_ipc::Theme snap_theme = Panel_ipc::Theme::Dark;
  std::string snap_profile;
  std::vector<std::string> pending_profile_names;
  std::int64_t dump_seq = 0;
  std::vector<HostSnapshot> snap_hosts;
  std::vector<std::string> snap_connecting;
  std::vector<std::string> snap_local_agents;
  std::vector<Workspace_cfg::FontFamily> snap_fonts;
  std::unordered_map<std::string, Host_ptr> snap_host_table;
  std::vector<Pending_dump> pending_dumps;  // newest first

  std::function<void()> snapshot_hook = [] {};
  std::function<void(const Host_ptr&, std::string_view)> push_hook = [](auto&, auto) {};

  void refresh_host_daemon_cache(std::function<void()> completion, const Host_ptr& ctx);
  Host_ptr mount_remote_host(std::shared_ptr<Remote_bridge> bridge, std::string alias, std::string root, bool owned,
                             std::shared_ptr<Node_link> client);
  Host_ptr get_host_opt(std::string_view alias) const;
  Host_ptr get_primary_ctx() const;
  void sync_host_snapshot();

  IntMap<std::string> panel_hosts;
  IntMap<std::pair<std::string, std::string>> panel_meta;
  IntMap<std::pair<Panel_ipc::PanelPlace, Panel_ipc::TrackWidth>> panel_layout;
  IntMap<std::vector<std::pair<std::int64_t, Panel_ipc::CellOutput>>> panel_outputs;
  IntMap<bool> busy_panels;
  // What programs bridged from remote nodes put on panels: their canvases (newest first) and busy
  // marks, carried into the hosts' panel mirrors.
  IntMap<std::vector<std::pair<std::int64_t, Panel_ipc::CellOutput>>> bridge_outputs;
  std::set<std::int64_t> bridge_busy;
  // Busy by the daemon's own work or by a node's program through the UI bridge: either way a word
  // that rewrites the panel waits.
  bool panel_busy(std::int64_t id) const { return busy_panels.contains(id) || bridge_busy.contains(id); }
  // +Job:N log panels whose job the host's multiplexer no longer has (a profile brought them back
  // after the multiplexer that ran it ended): a new job N is not theirs.
  std::set<std::int64_t> gone_job_logs;
  // A +Job:N log being read again whole as its host connects or reattaches, by host alias and job.
  // The job's output events after the host's session snapshot are counted on from the job's event
  // count there: those the read already holds are not appended twice, and those that come while
  // the read is out are kept for it.
  struct Job_log_refill {
    std::int64_t panel_id = 0;
    std::int64_t session_rev = 0;
    std::int64_t seen_seq = 0;  // the job's event count at the last event taken
    std::optional<std::int64_t> read_seq;
    std::vector<std::pair<std::int64_t, std::string>> held;  // (event count, text) while the read is out
  };
  std::map<std::pair<std::string, std::int64_t>, Job_log_refill> job_log_refills;
  std::int64_t ensure_remote_id(HostContext& ctx, std::int64_t desktop_id);
  void bind_panel_ids(HostContext& ctx, std::int64_t desktop_id, std::int64_t mirror_id);
  std::int64_t output_seq = 0;
  void bump_host_unsynced_output(HostContext& ctx, std::int64_t desktop_id);
  void mark_output_unsynced(std::int64_t desktop_id);

  Panel_ipc::Call_result rpc(const Panel_ipc::PanelIpcRequest& q);
  void set_status(std::string_view text);

  // A request that would lose something (a reload over unsaved changes, deleting a saved profile)
  // asks first: it goes ahead when the same request comes again with nothing else asked in
  // between. Every word and plumbed token the desktop sends counts as asking something.
  void count_user_request() { ++user_requests; }
  bool confirmed_twice(std::string key, std::string_view warning);
  std::uint64_t user_requests = 0;
  struct Pending_confirm {
    std::string key;
    std::uint64_t asked_at = 0;
  };
  std::optional<Pending_confirm> pending_confirm;
  void mark_panel_host(std::int64_t desktop_id, std::string_view alias);
  // The same bookkeeping, leaving the desktop's call to the caller, which may send it along with
  // others; nothing when the alias names no host.
  std::optional<Panel_ipc::PanelIpcRequest> note_panel_host(std::int64_t desktop_id, std::string_view alias);
  static bool is_errors_stripped(std::string_view name);
  static std::string format_error_entry(std::string_view source, std::string_view message);
  Reporter report_error_hook;
  void report_error(const std::optional<std::string>& host, std::string_view source,
                    const std::optional<std::string>& detail, std::string_view message);
  void rpc_set_body(std::int64_t panel_id, std::string body, bool dirty = false,
                    std::optional<std::int64_t> caret = std::nullopt);
  IntMap<int> cell_run_counts;
  // (host alias, title) of the output panels the user closed: automatic appends leave them shut.
  std::set<std::pair<std::string, std::string>> closed_outputs;
  // Filled by the action library; until then a sync request is dropped.
  std::function<void()> sync_now_hook = [] {};
  std::int64_t untitled_seq = 0;
  std::mutex async_lock;
  std::vector<Async_thread> async_threads;
  void spawn_async(std::function<void()> f);
  // The local Janet cells running now, by panel: they run on threads of their own, which Stop and
  // Kill end, as the daemon's end does before it waits for those threads.
  std::mutex janet_cells_lock;
  std::multimap<std::int64_t, std::shared_ptr<Mox_native_core::Janet::Oneshot_stop>> janet_cells;
  // A cell's stop handle, from before its thread starts until its evaluation ends (any thread).
  void add_janet_cell(std::int64_t panel_id, std::shared_ptr<Mox_native_core::Janet::Oneshot_stop> stop);
  void drop_janet_cell(const std::shared_ptr<Mox_native_core::Janet::Oneshot_stop>& stop);
  // Interrupts the panel's cells, or all of them; gives how many.
  int interrupt_janet_cells(std::optional<std::int64_t> panel_id);

  bool is_known_host_alias(std::string_view alias);
  std::string resolve_alias_token(std::string_view alias);
  std::pair<std::optional<std::string>, std::string> split_host_spec(std::string_view text);
  std::string format_host_path(std::string_view alias, std::string_view path) const;
  std::pair<std::string, std::string> resolve_snapshot_host(const std::optional<Panel_ipc::PanelSnapshot>& snap);
  std::string host_abs_root(const HostContext& ctx) const;
  std::string normalize_rel_for_host(const HostContext& ctx, std::string_view path) const;

  // Host files and editor and directory panels
  ProbeResult probe_kind_on(const HostContext& ctx, std::string_view path) const;
  Save_result save_file_on(const HostContext& ctx, std::string_view path, std::string_view content) const;
  // The file as it is on the host now; none when it is missing or the host gives no stamps.
  std::optional<Disk_stamp> stamp_file_on(const HostContext& ctx, std::string_view path) const;
  // Per panel, the file its body came from (daemon thread).
  IntMap<Disk_read> disk_reads;
  // The panel now shows the host's file as it was at the stamp; without a stamp nothing is known.
  void remember_read(std::int64_t panel_id, const HostContext& ctx, std::string_view path,
                     const std::optional<Disk_stamp>& stamp);
  // As remember_read, for a body that is the file's text: the desktop marks the panel unsaved
  // whenever its body is something else, whoever changed it.
  void remember_read_text(std::int64_t panel_id, const HostContext& ctx, std::string_view path,
                          const std::optional<Disk_stamp>& stamp, std::string_view text);
  // Panels whose body came back from the multiplexer's mirror cut to its tail.
  IntMap<bool> truncated_bodies;
  // save_file_on for the body of a panel, refused for a body known to be only a tail.
  Save_result save_panel_file_on(const HostContext& ctx, std::int64_t panel_id, std::string_view path,
                                 std::string_view content);
  std::vector<Panel_ipc::PanelSnapshot> list_panels();
  std::optional<Panel_ipc::PanelSnapshot> get_panel(std::int64_t panel_id);
  std::optional<Panel_ipc::PanelSnapshot> find_panel_by_host_path(std::string_view alias, std::string_view path);
  // The same search over the panels' titles alone, for callers that need only the id: it never
  // carries the bodies across the panel socket.
  std::optional<std::int64_t> find_panel_id_by_host_path(std::string_view alias, std::string_view path);
  // Named pipes are listed only when asked for, and only on the local host: a node's listing
  // carries directories and regular files.
  std::expected<std::vector<Srv_common::Dir_entry>, std::string> list_dir_only_on(
      const HostContext& ctx, std::string_view path,
      Srv_common::Dir_specials specials = Srv_common::Dir_specials::none) const;
  std::optional<Panel_ipc::PanelSnapshot> find_existing_tree_panel(std::string_view alias);
  static Editor_look editor_panel_spec(bool canvas, bool new_panel, std::string_view prefix, std::string_view file_name);
  std::optional<std::int64_t> open_editor_panel_on(const HostContext& ctx, bool canvas, bool new_panel, bool stack,
                                                   std::string_view prefix, std::string body, std::string_view file_name);
  void open_dir_on(std::function<void()> done, const Host_ptr& ctx, bool force_new,
                   std::optional<std::int64_t> in_place, std::string_view path);
  void open_new_blank_panel_on(const HostContext& ctx, bool canvas, bool stack, std::string_view path);
  void select_target_in_panel(std::int64_t panel_id, std::string_view text, const std::optional<std::string>& address,
                              int line, int col);
  void open_file_or_dir_on(const Host_ptr& ctx, Open_file_args args);

  // System Janet VMs and agent panels
  std::shared_ptr<Int_gate> int_gate = std::make_shared<Int_gate>();
  IntMap<DirMirror> dir_mirrors;  // guarded by snapshot_lock
  std::shared_ptr<Mox_native_core::Janet::Session> ensure_sys_vm(Janet_ctl::JanetCtlServer& ctl, std::string_view name,
                                                                 std::string_view script);
  // Never waits for the VM: the hook is queued behind its boot and its outcome comes back
  // through the internal queue.
  void call_sys_vm(std::function<void()> done, std::string_view name, std::string_view script, std::string_view hook,
                   std::vector<std::string> args);
  // Says once per run, on the status line and in +Errors, that a workspace copy replaces a
  // built-in program (or one of the modules it imports), so that none does so unseen.
  void note_workspace_copies(std::string_view script);
  std::set<std::string> noted_workspace_copies;
  static std::string dir_vm_of(std::string_view alias);
  static std::string mux_vm_of(std::string_view alias);
  DirMirror get_dir_mirror(const Panel_ipc::PanelSnapshot& snap);
  Panel_context context_of_snapshot(const std::optional<Panel_ipc::PanelSnapshot>& snap);
  static std::string tag_token_of_agent_prov(std::string_view provider);
  std::string format_agent_tag(std::string_view alias, std::string_view name, std::string_view provider) const;
  static std::string agent_name_prefix_of_stripped(std::string_view path);
  std::string normalize_legacy_agent_tag(std::string_view alias, std::string_view tag);
  static std::string format_agent_intro(const HostContext& ctx, std::string_view agents);
  static std::string extract_agent_provider_from_stripped(std::string_view dflt, std::string_view path);
  void ensure_agent_ui_vm_for(std::int64_t panel_id, std::string_view alias, std::string_view title,
                              std::string_view provider);
  void call_agent_ui_vm(std::int64_t panel_id, std::string_view hook, std::vector<std::string> args);
  // The provider an agent panel runs: the one it was opened or re-tagged with while its tag still
  // says so (a provider with blanks shows in the tag only as "default"), else the tag's.
  std::string agent_provider_of(const Panel_ipc::PanelSnapshot& s, const Host_ptr& ctx);
  IntMap<std::pair<std::string, std::string>> agent_providers;  // panel → (provider, host-stripped tag path)
  void warm_agents_for_host_async(std::function<void(std::vector<std::string>)> callback, const Host_ptr& ctx);
  std::pair<std::vector<std::string>, bool> agents_for_host_cached(const Host_ptr& ctx);
  std::string default_agent_prov_for(const Host_ptr& ctx);
  std::vector<std::pair<std::string, std::string>> workspace_extra_env_for(const HostContext& ctx,
                                                                           std::optional<std::int64_t> panel,
                                                                           std::optional<std::int64_t> anchor);
  // The agent panel a word asked for: unless a new one is forced, the panel it was typed in (an
  // agent panel of the host, re-tagged for a named provider), else an idle panel of the host
  // running the provider named (any idle one when none is named), else a new panel.
  std::optional<std::int64_t> ensure_agent_panel_on(const Host_ptr& ctx, bool force_new,
                                                    const std::optional<std::string>& provider,
                                                    std::optional<std::int64_t> typed_in = std::nullopt);

  bool on_daemon_thread() const { return std::this_thread::get_id() == daemon_thread_; }
  // Joins every asynchronous thread still running (the exit sequence).
  void join_async_threads();
  // Copies still running end at their next chunk instead of holding a stop up.
  void cancel_transfers();
  // The worker of a host taken out of the table: a job it is still running may call back into
  // the core, so the core joins it before it goes (and lets go of it once its threads ended).
  void retire_worker(const Daemon_types::Worker_ptr& w);
  // The local multiplexer's build and running jobs, read from it directly.
  void learn_local_mux_info();

  std::mutex transfer_lock;
  std::int64_t next_transfer_id = 1;
  // Shared: a job pushed out of the list while it runs still updates its own record.
  std::vector<std::shared_ptr<Transfer_job::TransferJob>> transfer_jobs;  // newest first

 private:
  void apply_shadow(const Panel_ipc::PanelIpcRequest& q, const Panel_ipc::PanelIpcMessage& reply);
  void store_output(std::int64_t panel_id, std::int64_t key, Panel_ipc::CellOutput out);
  std::thread::id daemon_thread_;
  std::vector<Daemon_types::Worker_ptr> retired_workers_;
};

template <class R>
void DaemonCore::run_host_with(Enqueue_fn q, std::function<void()> final_action, const Host_ptr& ctx,
                               std::function<R()> job, std::function<void(R)> completion,
                               std::atomic<bool>* busy) {
  auto fin = final_action ? std::move(final_action) : std::function<void()>([] {});
  if (!ctx->worker) {
    struct Finally {
      std::function<void()>& f;
      ~Finally() { f(); }
    } finally{fin};
    completion(job());
    return;
  }
  q(*ctx->worker,
    [this, fin, job = std::move(job), completion = std::move(completion)] {
      R result;
      try {
        result = job();
      } catch (...) {
        fin();
        throw;
      }
      if (state.stop.load()) {
        fin();
        return;
      }
      enqueue_int(InternalEvent::Run{[fin, completion, r = std::move(result)]() mutable {
        struct Finally {
          std::function<void()>& f;
          ~Finally() { f(); }
        } finally{fin};
        completion(std::move(r));
      }});
    },
    busy);
}

}  // namespace Daemon_core
