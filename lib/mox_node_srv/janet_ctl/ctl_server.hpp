#pragma once
// The Janet control server: a private local socket served by one service thread, with the
// registry of domain VMs, the plumb rules and the handler cells the embedding process fills.
// A request that must wait parks a deferred reply on its connection; the service thread
// re-tests it on every pass, so it never blocks on one client.

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mox_native_core/ipc.hpp"
#include "mox_native_core/janet.hpp"
#include "mox_node_srv/janet_ctl/host_op_pool.hpp"
#include "mox_node_srv/janet_ctl/proc_stream.hpp"
#include "mox_proto/janet_ctl/wire.hpp"

namespace Mux {
struct MuxState;
}
namespace Acp_client {
struct AcpSession;
}

namespace Janet_ctl {

using Janet_ctl_wire::InboxMsg;
using Janet_ctl_wire::PlumbRule;
using Mox_native_core::Janet::JanetSession;

inline constexpr std::size_t inbox_capacity = 4096;

// Writes ROOT/.mox_ctl with the server's address. The file is created with mode 0600 and
// renamed into place, so it is never readable by others, not even for a moment.
bool write_ctl_marker(const std::string& root, const std::string& addr);

// A one-slot cell that the work's completion fills once and a check reads.
template <class T>
class Result_cell {
 public:
  void set(T v) { slot_.store(std::make_shared<const T>(std::move(v))); }
  std::shared_ptr<const T> get() const { return slot_.load(); }

 private:
  std::atomic<std::shared_ptr<const T>> slot_;
};

struct DomainVm {
  int id = 0;
  std::string name;
  JanetSession session;
  // The worker's thread when the registry started it itself; emptied when joined.
  std::shared_ptr<std::thread> domain;
  bool stopping = false;
  double last_tick = 0.0;
  std::deque<InboxMsg> inbox;
};
using Vm_ref = std::shared_ptr<DomainVm>;

// A reply frame, or nothing while the answer is not there yet.
using Check = std::function<std::optional<std::string>(bool timed_out)>;
struct PendingReply {
  double deadline = 0.0;
  Check check;
};

struct CtlConn {
  Mox_native_core::Ipc::Conn conn;
  std::optional<PendingReply> pending;
  bool closed = false;
};

using Completion = std::shared_ptr<std::atomic<bool>>;
using Plumb_sender = std::function<std::optional<Completion>(std::optional<int> panel, const std::string& token,
                                                             bool from_tag)>;
using Env_pairs = std::vector<std::pair<std::string, std::string>>;
using Extra_env_fn = std::function<Env_pairs()>;
using Handler_result = std::expected<std::string, std::string>;  // MJVAL bytes or a message
using Settings_handler = std::function<Handler_result(uint8_t mode, const std::string& key,
                                                      const std::string& value, bool keyword_keys)>;
using Host_op_handler = std::function<Handler_result(uint8_t sub_op, const std::string& a, const std::string& b,
                                                     const std::string& c)>;
using Spawner = std::function<void(std::function<void()>)>;

// The stop request of the host operation that runs on the calling thread. An operation the server
// runs on a thread of its own is asked to stop once its answer is no longer awaited (the time-out),
// so that nothing it started keeps running unseen; one on the service thread is never asked.
std::stop_token host_op_stop_token();

// The server record. Fields after `lock` are guarded by it; the registry, rule and request
// modules of this folder work on them directly.
class JanetCtlServer {
 public:
  struct Options {
    std::optional<Settings_handler> settings_handler;
    std::optional<Host_op_handler> host_op_handler;
    std::optional<Spawner> spawner;
    std::string ui_sock;
    std::string root = ".";
    // Runs the jobs of Proc_spawn; not owned. Without one the process requests are refused.
    Mux::MuxState* mux = nullptr;
  };

  // Nothing when the listening socket cannot be created.
  static std::shared_ptr<JanetCtlServer> start(Options opts);
  ~JanetCtlServer();
  JanetCtlServer(const JanetCtlServer&) = delete;
  JanetCtlServer& operator=(const JanetCtlServer&) = delete;

  const std::string& addr() const { return addr_; }
  const std::string& ui_sock() const { return ui_sock_; }
  const std::string& root() const { return root_; }
  const std::optional<Spawner>& spawner() const { return spawner_; }
  Mux::MuxState* mux() const { return mux_; }

  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard g(lock);
    return std::forward<F>(f)();
  }

  void set_plumb_sender(Plumb_sender f);
  void set_extra_env_fn(Extra_env_fn f);
  void set_settings_handler(Settings_handler f);
  void set_host_op_handler(Host_op_handler f);

  // Closes every connection, stops and joins every domain VM and removes the socket. Later
  // calls do nothing.
  void stop();
  bool is_stopping() const { return stopping_.load(); }
  // Wakes the service thread before its next pass is due; any thread. Work that fills a
  // parked reply's cell calls it, so the answer goes out at once.
  std::function<void()> waker() const;

  std::mutex lock;
  int next_vm_id = 1;
  std::vector<Vm_ref> vms;          // live, in spawn order
  std::deque<Vm_ref> closing_vms;   // newest first
  // Replaced whole on every change, so a snapshot taken under the lock stays valid.
  std::shared_ptr<const std::vector<PlumbRule>> rules = std::make_shared<const std::vector<PlumbRule>>();
  std::map<int, StreamingProc> procs;
  std::map<int, std::shared_ptr<Acp_client::AcpSession>> acps;
  // ACP session id → the domain VM that started it. A session lives no longer than its VM: the
  // agent process and all it started end when the VM is stopped (its panel closed, say).
  std::map<int, int> acp_owners;
  // Multiplexer job id → the domain VM that started it, the same way: an agent's command line kept
  // between turns ends with its panel's VM.
  std::map<int, int> proc_owners;
  int next_acp_id = 1;
  std::optional<Plumb_sender> plumb_sender;
  Extra_env_fn extra_env;
  std::mutex settings_lock;
  std::optional<Settings_handler> settings_handler;
  std::optional<Host_op_handler> host_op_handler;
  // Not guarded by `lock`: the pool has its own.
  Host_op_pool host_ops;

 private:
  JanetCtlServer() = default;
  void service_loop();
  void connection_step(CtlConn& c, double now, bool& pending_work);
  void send_wire(CtlConn& c, const std::string& reply);
  // Waits for a connection, a frame or a wake-up, at most the given time.
  // Whether the listening socket has a connection to accept.
  bool wait_for_work(const std::deque<CtlConn>& conns, std::chrono::microseconds at_most);

  Mox_native_core::Ipc::Server listener_;
  std::string addr_, ui_sock_, root_;
  std::optional<Spawner> spawner_;
  Mux::MuxState* mux_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> published_{false};
  double last_reap_ = 0.0;
  std::shared_ptr<const int> wake_fd_;  // an eventfd, closed with the last holder
  std::jthread service_thread_;
};

}  // namespace Janet_ctl
