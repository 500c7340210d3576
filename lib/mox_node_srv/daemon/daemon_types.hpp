#pragma once
// Per-host bookkeeping of the workspace daemon (host contexts) and the two-thread workers that run
// a remote host's blocking jobs off the daemon thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace Mux {
struct MuxState;
}
namespace Node_rpc::Remote_bridge {
struct RemoteBridge;
}

namespace Daemon_types {

template <class T>
using IntMap = std::map<std::int64_t, T>;

// Live Janet apps by name, in byte order.
template <class T>
using StrMap = std::map<std::string, T, std::less<>>;

using Error_handler = std::function<void(std::exception_ptr)>;

// A remote host's node connection. The node client comes with a later part of the system; until
// then every call answers "not connected".
class Node_link {
 public:
  virtual ~Node_link() = default;
  virtual std::string endpoint() const = 0;
  virtual bool connected() const = 0;
  // A call may be tried: the link is up, or the call itself dials it again.
  virtual bool reachable() const { return connected(); }
  virtual std::int64_t conn_gen() const = 0;
  // The node's announced workspace root ("" when unknown).
  virtual std::string announced_root() const = 0;
};

inline constexpr std::string_view msg_not_connected = "not connected";

struct Remote_bridge {
  std::string badge;
  // Work for the node client's link, run where that link may be used; made when the host is
  // mounted over a node client, pumped by the desktop's loop.
  std::shared_ptr<Node_rpc::Remote_bridge::RemoteBridge> loop;
};

struct Local_transport {
  std::string root;
  Mux::MuxState* mux = nullptr;  // owned by the daemon state, outlives every context
};

struct Remote_transport {
  std::shared_ptr<Node_link> client;
  std::shared_ptr<Remote_bridge> bridge;
  bool owned = false;  // opened by the daemon itself, so closed when the host is torn down
};

using HostTransport = std::variant<Local_transport, Remote_transport>;

// What the commands component asks a panel sync to carry; opaque here.
struct Panel_sync_request;

struct HostWorker;

// A job may hold one of the worker's busy flags; a job that never runs gives it back.
struct Host_job {
  std::function<void()> run;
  std::atomic<bool>* busy = nullptr;
};

struct HostWorker {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Host_job> high;
  std::deque<Host_job> low;
  bool stopping = false;
  std::atomic<int> running{0};
  std::atomic<bool> ui_pump_busy{false};
  std::atomic<bool> mux_poll_busy{false};
  std::atomic<bool> panel_sync_busy{false};
  std::atomic<bool> disk_watch_busy{false};
  std::atomic<bool> info_refresh_busy{false};
  std::atomic<bool> agents_warm_busy{false};
  std::shared_ptr<const Panel_sync_request> pending_sync;

  HostWorker() = default;
  HostWorker(const HostWorker&) = delete;
  HostWorker& operator=(const HostWorker&) = delete;
  // Each thread holds the worker, so the last reference can only drop on one of them, after the
  // other has ended: that thread is detached as it leaves, the other joined.
  ~HostWorker();
  // Both threads have left their loop (a stopped worker's do so after the job they run).
  bool ended() const { return threads_left_.load() == threads_started_; }

 private:
  friend std::shared_ptr<HostWorker> start_host_worker(Error_handler on_error);
  friend void join_host_worker(const std::shared_ptr<HostWorker>& w);
  std::mutex threads_lock_;
  std::vector<std::jthread> threads_;
  int threads_started_ = 0;
  std::atomic<int> threads_left_{0};
};

using Worker_ptr = std::shared_ptr<HostWorker>;

struct Agent_list {
  std::vector<std::string> names;
};

struct Janet_app;
struct Ui_peer;

struct HostContext {
  const std::string alias;
  const std::string root;
  const std::string label;
  const HostTransport transport;
  const Worker_ptr worker;
  std::optional<Agent_list> agents_cache;
  std::optional<std::string> mux_build_id;
  std::optional<std::string> staged_bundle;
  int mux_running_jobs = 0;
  double last_mux_table_refresh = 0.0;  // wall seconds: the +Mux table's last redraw by the tick
  IntMap<std::int64_t> local_to_remote;
  IntMap<std::int64_t> remote_to_local;
  std::int64_t next_remote_id = 1;
  std::int64_t mux_rev = 0;
  // While its multiplexer's session is read (as it connects or reattaches): the events a poll
  // brought meanwhile could not be told from those the session already counts.
  bool mux_poll_held = false;
  std::int64_t conn_gen = 0;
  std::string last_sync_digest;
  bool sync_failed = false;
  IntMap<std::string> mirror_digests;
  std::int64_t mirror_gen = 0;
  IntMap<std::int64_t> unsynced_outputs;
  StrMap<std::shared_ptr<Janet_app>> janet_apps;
  IntMap<std::shared_ptr<Ui_peer>> ui_peers;
  std::vector<std::string> ui_ups;
  std::vector<std::string> ui_downs;
  double last_mux_poll = 0.0;
  double last_ui_pump = 0.0;
  double ui_fast_until = 0.0;
  double last_panel_sync = 0.0;
  bool panel_sync_needed = true;

  bool is_local() const { return std::holds_alternative<Local_transport>(transport); }

  // A context that goes away takes its worker's threads with it.
  ~HostContext();
};

using Host_ptr = std::shared_ptr<HostContext>;

Host_ptr make_host_ctx(std::string alias, std::string root, std::string label, HostTransport transport,
                       Error_handler on_error = {});
Worker_ptr start_host_worker(Error_handler on_error = {});
void worker_loop(HostWorker& w, const Error_handler& on_error);
void enqueue_host_hi(HostWorker& w, std::function<void()> job, std::atomic<bool>* busy = nullptr);
void enqueue_host_lo(HostWorker& w, std::function<void()> job, std::atomic<bool>* busy = nullptr);
void stop_host_worker_opt(const Worker_ptr& w);
// Stops the worker and waits for both threads (a job running on the caller's own thread excepted).
void join_host_worker(const Worker_ptr& w);

}  // namespace Daemon_types
