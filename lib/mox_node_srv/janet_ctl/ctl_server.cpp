/*
 * Runs a local IPC server whose single service thread accepts connections, tests parked replies,
 * answers requests and reaps closing VMs. A pass of service_loop accepts, reaps when due, steps
 * the connections and then sleeps in wait_for_work until input, a wake-up or the time bound. Other
 * threads share the registry fields under lock and interrupt the sleep through an eventfd that
 * waker writes to. start opens the listener before the thread and publishes last; stop marks the
 * server, wakes and joins the thread, and only then closes the listener.
 */
#include "mox_node_srv/janet_ctl/ctl_server.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <exception>

#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_node_srv/agent/acp_client.hpp"
#include "mox_node_srv/janet_ctl/ctl_dispatch.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"

namespace Janet_ctl {

namespace Ipc = Mox_native_core::Ipc;
namespace W = Janet_ctl_wire;

namespace {
// Reaping is paced apart from the passes: at 4 ms for an idle pass, about ten go by between two
// reaps.
constexpr double reap_interval_s = 0.04;
constexpr auto unpublished_sleep = std::chrono::microseconds(2000);
constexpr auto busy_sleep = std::chrono::microseconds(1500);
constexpr auto idle_sleep = std::chrono::microseconds(4000);
// A pass with no reply parked and no VM to reap has nothing to do until input or a wake-up
// arrives (a VM put to closing wakes the thread): it waits without a bound.
constexpr auto quiet_sleep = std::chrono::microseconds::max();
// Caps one connection's share of a pass, so a client that sends without pause cannot starve the
// others.
constexpr int max_requests_per_pass = 32;
constexpr int send_timeout_ms = 500;
}  // namespace

bool write_ctl_marker(const std::string& root, const std::string& addr) {
  const std::string path = (root.empty() ? std::string(".") : root) + "/.mox_ctl";
  return bool(Srv_common::write_file_atomic(path, addr + "\n", 0600));
}

std::shared_ptr<JanetCtlServer> JanetCtlServer::start(Options opts) {
  auto listened = Ipc::listen();
  if (!listened) return nullptr;
  std::shared_ptr<JanetCtlServer> s(new JanetCtlServer());
  s->listener_ = std::move(listened->first);
  s->addr_ = std::move(listened->second);
  s->ui_sock_ = std::move(opts.ui_sock);
  s->root_ = opts.root.empty() ? std::string(".") : std::move(opts.root);
  s->spawner_ = std::move(opts.spawner);
  s->mux_ = opts.mux;
  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The descriptor is shared with the functions waker hands out, so one that outlives the server
  // still writes to this eventfd and not to a closed or reused number.
  if (efd >= 0)
    s->wake_fd_ = std::shared_ptr<const int>(new int(efd), [](const int* p) {
      ::close(*p);
      delete p;
    });
  // The thread gets a raw pointer: a shared_ptr held by it would keep the server alive, and the
  // destructor that stops the thread would not run.
  s->service_thread_ = std::jthread([raw = s.get()] {
    ::pthread_setname_np(::pthread_self(), "mox-ctl");
    raw->service_loop();
  });
  s->extra_env = [addr = s->addr_, ui = s->ui_sock_] {
    Env_pairs env;
    if (!ui.empty()) env.emplace_back("MOX_SOCK", ui);
    env.emplace_back("MOX_CTL_SOCK", addr);
    return env;
  };
  s->settings_handler = std::move(opts.settings_handler);
  s->host_op_handler = std::move(opts.host_op_handler);
  // Opens the gate in service_loop. The thread is already running, but it accepts nothing until
  // the handlers above are in place.
  s->published_.store(true);
  return s;
}

JanetCtlServer::~JanetCtlServer() { stop(); }

void JanetCtlServer::set_plumb_sender(Plumb_sender f) { with_lock([&] { plumb_sender = std::move(f); }); }
void JanetCtlServer::set_extra_env_fn(Extra_env_fn f) { with_lock([&] { extra_env = std::move(f); }); }
void JanetCtlServer::set_settings_handler(Settings_handler f) { with_lock([&] { settings_handler = std::move(f); }); }
void JanetCtlServer::set_host_op_handler(Host_op_handler f) { with_lock([&] { host_op_handler = std::move(f); }); }

void JanetCtlServer::stop() {
  bool expected = false;
  // Only the first caller gets past this; a concurrent one returns at once, perhaps before the
  // shutdown is complete.
  if (!stopping_.compare_exchange_strong(expected, true)) return;
  waker()();
  std::vector<Vm_ref> taken;
  std::map<int, std::shared_ptr<Acp_client::AcpSession>> agents;
  {
    std::lock_guard g(lock);
    agents = std::move(acps);
    acps.clear();
    taken = std::move(vms);
    vms.clear();
    taken.insert(taken.end(), closing_vms.begin(), closing_vms.end());
    closing_vms.clear();
    for (auto& vm : taken) {
      // A VM already marked as stopping does not get a second Inbox_stop.
      if (vm->stopping) continue;
      vm->stopping = true;
      vm->inbox.push_back(W::Inbox_stop{});
    }
  }
  for (auto& [id, a] : agents) Acp_client::stop(*a);
  for (auto& vm : taken) vm->session->close(false);
  // The lock must be free here: service_loop takes it to look at closing_vms, and the join would
  // never end. A thread cannot join itself either, so a stop called on the service thread detaches
  // it.
  if (service_thread_.joinable()) {
    if (service_thread_.get_id() == std::this_thread::get_id()) service_thread_.detach();
    else service_thread_.join();
  }
  Ipc::srv_close(listener_);
  for (auto& vm : taken) join_vm_blocking(*vm);
  host_ops.close();
}

std::function<void()> JanetCtlServer::waker() const {
  return [fd = wake_fd_] {
    if (!fd) return;
    const uint64_t one = 1;
    // The counter adds up, so several wakes before a pass merge into one. A write refused because
    // the counter is full loses nothing, as the descriptor is readable then.
    [[maybe_unused]] auto n = ::write(*fd, &one, sizeof one);
  };
}

bool JanetCtlServer::wait_for_work(const std::deque<CtlConn>& conns, std::chrono::microseconds at_most) {
  std::vector<pollfd> fds;
  fds.reserve(conns.size() + 2);
  const int l = mox_ipc_server_fd(listener_.raw());
  // The listener comes first and the eventfd next; the index and the return value below rely on
  // this order.
  if (l >= 0) fds.push_back({l, POLLIN, 0});
  if (wake_fd_) fds.push_back({*wake_fd_, POLLIN, 0});
  // A connection with a parked reply is not read, so its input does not count as work.
  for (const auto& c : conns)
    if (!c.pending)
      if (const int fd = mox_ipc_conn_fd(c.conn.raw()); fd >= 0) fds.push_back({fd, POLLIN, 0});
  // 1500 microseconds become 0 s and 1,500,000 ns. For the unbounded value the result is not used,
  // since ppoll gets a null pointer.
  const timespec ts{time_t(at_most.count() / 1'000'000), long(at_most.count() % 1'000'000) * 1000};
  const bool bounded = at_most != std::chrono::microseconds::max();
  // An idle pass is this one call: the listener and the wake-up are only read when they are ready.
  if (::ppoll(fds.data(), nfds_t(fds.size()), bounded ? &ts : nullptr, nullptr) < 0) return true;
  // Reading resets the counter to zero; left unread, it would make each later ppoll return at once
  // and the loop spin.
  if (wake_fd_ && (fds[l >= 0 ? 1 : 0].revents & POLLIN)) {
    uint64_t drained = 0;
    [[maybe_unused]] auto n = ::read(*wake_fd_, &drained, sizeof drained);
  }
  return l < 0 || fds[0].revents != 0;
}

void JanetCtlServer::service_loop() {
  std::deque<CtlConn> conns;
  bool acceptable = true;
  while (!stopping_.load()) {
    if (!published_.load()) {
      std::this_thread::sleep_for(unpublished_sleep);
      continue;
    }
    if (acceptable)
      while (auto c = Ipc::accept(listener_)) conns.push_front(CtlConn{std::move(*c), std::nullopt, false});
    const double now = Srv_common::wall_now();
    if (now - last_reap_ >= reap_interval_s) {
      last_reap_ = now;
      reap_exited_closing_vms(*this);
    }
    bool pending_work = false;
    for (auto& c : conns) connection_step(c, now, pending_work);
    std::erase_if(conns, [](CtlConn& c) {
      if (c.closed) Ipc::conn_close(c.conn);
      return c.closed;
    });
    // The pass cadence is the longest wait; input, a filled reply or a stop cuts it short.
    const bool timed = pending_work || !wake_fd_ || with_lock([&] { return !closing_vms.empty(); });
    acceptable = wait_for_work(conns, pending_work ? busy_sleep : timed ? idle_sleep : quiet_sleep);
  }
  for (auto& c : conns) Ipc::conn_close(c.conn);
}

void JanetCtlServer::send_wire(CtlConn& c, const std::string& reply) {
  // Only marks the connection; service_loop closes and erases it after the step.
  if (!Ipc::send_timeout(c.conn, reply, send_timeout_ms)) c.closed = true;
}

void JanetCtlServer::connection_step(CtlConn& c, double now, bool& pending_work) {
  if (c.pending) {
    std::optional<std::string> reply;
    try {
      reply = c.pending->check(c.pending->deadline <= now);
    } catch (const std::exception& e) {
      reply = W::reply_err(e.what());
    }
    if (!reply) {
      pending_work = true;
      return;
    }
    c.pending.reset();
    // Closing the VMs answers their queued work; once stopping, parked requests go unanswered.
    if (stopping_.load()) return;
    send_wire(c, *reply);
  }
  // A parked request ends the loop, and no further frame is read until its reply is out, so
  // replies keep the order of the requests.
  for (int i = 0; i < max_requests_per_pass && !c.closed && !c.pending && !stopping_.load(); ++i) {
    auto got = Ipc::recv(c.conn, 0);
    if (std::holds_alternative<Ipc::Timeout>(got)) break;
    if (std::holds_alternative<Ipc::Closed>(got)) {
      c.closed = true;
      break;
    }
    std::optional<std::string> reply;
    try {
      reply = handle_ctl_req(*this, c, std::get<Ipc::Message>(got).bytes);
    } catch (const std::exception& e) {
      reply = W::reply_err(e.what());
    }
    if (!reply) {
      pending_work = true;
      break;
    }
    if (stopping_.load()) break;
    send_wire(c, *reply);
  }
}

}  // namespace Janet_ctl
