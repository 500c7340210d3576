#include "mox_node_srv/node_rpc/server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <format>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mox_native_core/name_lookup.hpp"
#include "mox_native_core/ipc_stream.hpp"
#include "mox_native_core/fd.hpp"
#include "mox_native_core/native_core.hpp"
#include "mox_node_srv/mux/jobs_record.hpp"
#include "mox_node_srv/node_rpc/quic_server.hpp"
#include "mox_node_srv/node_rpc/tcp_admission.hpp"
#include "mox_node_srv/srv_common/background.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_node_srv/srv_common/frame_reader.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_proto/conn_preamble.hpp"
#include "mox_proto/wire.hpp"

namespace Node_rpc {

namespace {

std::atomic<std::int64_t> link_counter{1};

constexpr int shutdown_poll_ms = 50;
constexpr int listener_poll_ms = 100;
// How long a link's end waits for the commands it started before stopping them.
constexpr auto link_end_grace = std::chrono::milliseconds(250);
constexpr auto link_end_poll = std::chrono::milliseconds(4);
constexpr int ipc_poll_ms = 120;

using Mox_native_core::Fd;

// The config with a multiplexer of the link's own when the caller shares none; it shuts down
// when the link lets go of it.
Link_config with_mux(const Link_config& cfg, Mux::State_ptr& own) {
  Link_config c = cfg;
  if (!c.mux) {
    own = Mux::create(c.root, c.writable);
    c.mux = own.get();
  }
  return c;
}

// Waits until fd is readable; false once stopped() holds or the descriptor failed.
template <class Stopped>
bool wait_fd_or(Stopped stopped, int fd) {
  while (!stopped()) {
    switch (Mox_native_core::poll_fd(fd, false, shutdown_poll_ms)) {
      case Mox_native_core::Poll_result::Ready: return !stopped();
      case Mox_native_core::Poll_result::Timeout: continue;
      case Mox_native_core::Poll_result::Error: return false;
    }
  }
  return false;
}

bool wait_fd_or_shutdown(const Mux::MuxState& mux, int fd) {
  return wait_fd_or([&mux] { return Mux::is_shutdown_requested(mux); }, fd);
}

// The multiplexer a TCP listener's connections share: the caller's, or one of the listener's own
// that is replaced once it has been shut down.
class Listener_mux {
 public:
  explicit Listener_mux(const Link_config& cfg) : root_(cfg.root), writable_(cfg.writable), given_(cfg.mux) {
    if (given_) cur_ = std::shared_ptr<Mux::MuxState>(given_, [](Mux::MuxState*) {});
  }
  std::shared_ptr<Mux::MuxState> current() {
    std::lock_guard lk(mutex_);
    if (!cur_ || (!given_ && Mux::is_shutdown_requested(*cur_))) {
      // The jobs of a stopped multiplexer stay listed, output and all, and their ids stay taken:
      // a client that follows one learns that the stop ended it.
      std::optional<Mux::Jobs_left> left;
      if (cur_) left = Mux::jobs_left_by(*cur_, true);
      cur_ = Mux::create(root_, writable_);
      Mux::start_build_id(*cur_);
      if (left) (void)Mux::take_over_lost_jobs(*cur_, *left);
    }
    return cur_;
  }
  void shut_down() {
    std::lock_guard lk(mutex_);
    if (cur_) Mux::request_shutdown(*cur_);
  }

 private:
  std::string root_;
  bool writable_;
  Mux::MuxState* given_;
  std::mutex mutex_;
  std::shared_ptr<Mux::MuxState> cur_;
};

// One served link: the request loop, the threads it started and the lock every write takes.
class Link {
 public:
  // A frame whose payload is head then body, written without joining them first.
  using Parts_writer = std::function<bool(std::string_view head, std::string_view body)>;

  // A link with a next_mux source outlives its multiplexer's shutdown and goes on with the next
  // one; any other link stops reading then.
  Link(const Link_config& cfg, int minor, std::function<bool(std::string_view)> writer, Parts_writer parts = {})
      : cfg_(with_mux(cfg, own_mux_)),
        minor_(minor),
        writer_(std::move(writer)),
        parts_(std::move(parts)),
        link_id_(next_link_id()) {
    base_.sys_dir = cfg_.sys_dir;
    base_.link_id = link_id_;
    base_.confined = cfg_.confined;
    base_.mux = cfg_.mux;
    base_.handoff = cfg_.handoff;
    base_.root = cfg_.root;
    base_.writable = cfg_.writable;
    base_.hostname = host_name();
    base_.stop = ended_.get_token();
    gate_->link = this;
    base_.vfs = Vfs_server::create(cfg_.confined, cfg_.root, cfg_.writable);
    // Pushes go only to links that announced them, and a read-only viewer never takes the
    // desktop's push stream or UI bridge over from a writable one.
    // The multiplexer may still hold the callback, or be inside it, when the link ends: it
    // reaches the link only through the gate, which finish() shuts while no push is under way.
    if (minor_ >= 1 && cfg_.writable)
      base_.push_sink = Push_sink{link_id_, [gate = gate_](std::string_view p) {
                                    std::lock_guard lk(gate->mutex);
                                    return gate->link && gate->link->send(0, p);
                                  }};
    if (cfg_.shared_fast_lane) {
      base_.fast_lane = cfg_.shared_fast_lane;
    } else {
      fast_lane_ = std::make_unique<Quic_fast_lane>(cfg_, nullptr);
      base_.fast_lane = [fl = fast_lane_.get()] { return fl->offer(); };
    }
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { finish(); }

  Mux::MuxState& mux() { return *cfg_.mux; }
  const std::string& hostname() const { return base_.hostname; }

  bool welcome() { return write_raw(encode_welcome(minor_, base_.hostname, cfg_.root)); }
  bool write_raw(std::string_view frame) {
    std::lock_guard lock(write_mutex_);
    if (dead_.load()) return false;
    if (!writer_(frame)) {
      dead_.store(true);
      return false;
    }
    return true;
  }

  bool send(std::uint32_t id, std::string_view reply) {
    if (dead_.load()) return false;
    const std::string head = pack_rpc(id, {});
    std::lock_guard lock(write_mutex_);
    if (dead_.load()) return false;
    if (cork_) {
      Mox_proto::add_u32(corked_, static_cast<std::int64_t>(head.size() + reply.size()));
      corked_ += head;
      corked_ += reply;
      return corked_.size() < cork_bound || flush_locked();
    }
    if (!(parts_ ? parts_(head, reply) : writer_(pack_rpc(id, reply)))) {
      dead_.store(true);
      return false;
    }
    return true;
  }

  // Replies may wait while the loop has further requests at hand (ready says so), and then go
  // out together through write_bytes, framed already: one write for a burst rather than one each.
  void gather_replies(std::function<bool(std::string_view)> write_bytes, std::function<bool()> ready) {
    write_bytes_ = std::move(write_bytes);
    frames_ready_ = std::move(ready);
  }

  void run(const std::function<std::optional<std::string>()>& read_frame) {
    struct Flush_at_end {
      Link& l;
      ~Flush_at_end() { l.set_cork(false); }
    } flush_at_end{*this};
    while (!dead_.load() && (cfg_.next_mux || !Mux::is_shutdown_requested(mux()))) {
      // Nothing more at hand: what gathered goes out before the read waits.
      if (write_bytes_) set_cork(frames_ready_());
      auto frame = read_frame();
      if (!frame) break;
      reap();
      if (cfg_.next_mux && Mux::is_shutdown_requested(mux())) take_next_mux();
      auto env = unpack_rpc(*frame);
      if (!env || env->payload.empty()) continue;
      Dispatch_context ctx = base_;
      ctx.requests = ++requests_;
      if (prepare_and_is_async(mux(), env->payload)) {
        slots_.acquire();
        threads_.push_back(Srv_common::run_in_background_domain([this, ctx = std::move(ctx), env = std::move(*env)] {
          send(env.id, dispatch_request(ctx, env.payload));
          slots_.release();
        }));
      } else {
        send(env->id, dispatch_request(ctx, env->payload));
      }
    }
  }

  // Every request thread ends before the link's resources go: they use the link's writer and,
  // through the context, the multiplexer. A command gets a short while to end by itself; then
  // it is stopped, so that a client that went away never holds the node up for a command's
  // whole run.
  void finish() {
    dead_.store(true);
    if (fast_lane_) fast_lane_->stop();
    if (base_.push_sink) Mux::unbind_push_sink(mux(), link_id_);
    Mux::release_ui_link(mux(), link_id_);
    {
      std::lock_guard lk(gate_->mutex);
      gate_->link = nullptr;
    }
    const auto until = std::chrono::steady_clock::now() + link_end_grace;
    while (std::chrono::steady_clock::now() < until) {
      reap();
      if (threads_.empty()) break;
      std::this_thread::sleep_for(link_end_poll);
    }
    ended_.request_stop();
    threads_.clear();
    if (base_.vfs) Vfs_server::close_all(*base_.vfs);
  }

 private:
  struct Push_gate {
    std::mutex mutex;
    Link* link = nullptr;
  };

  // Requests still running keep the one they started with: every multiplexer taken stays held
  // until the link ends.
  void take_next_mux() {
    auto next = cfg_.next_mux();
    if (!next || next.get() == cfg_.mux) return;
    if (base_.push_sink) Mux::unbind_push_sink(mux(), link_id_);
    Mux::release_ui_link(mux(), link_id_);
    cfg_.mux = next.get();
    base_.mux = cfg_.mux;
    held_muxes_.push_back(std::move(next));
  }

  void reap() {
    threads_.remove_if([](const Srv_common::Background<void>& t) { return t.ready(); });
  }

  bool flush_locked() {
    if (corked_.empty()) return true;
    const bool ok = write_bytes_(corked_);
    corked_.clear();
    if (!ok) dead_.store(true);
    return ok;
  }
  void set_cork(bool on) {
    std::lock_guard lock(write_mutex_);
    if (!on && !dead_.load()) flush_locked();
    cork_ = on && write_bytes_ != nullptr;
  }

  std::shared_ptr<Push_gate> gate_ = std::make_shared<Push_gate>();
  Mux::State_ptr own_mux_;  // before cfg_, which may point into it
  Link_config cfg_;
  std::vector<std::shared_ptr<Mux::MuxState>> held_muxes_;
  std::stop_source ended_;
  int minor_;
  std::function<bool(std::string_view)> writer_;
  Parts_writer parts_;
  std::int64_t link_id_;
  Dispatch_context base_;
  std::mutex write_mutex_;
  std::atomic<bool> dead_{false};
  static constexpr std::size_t cork_bound = 512 * 1024;
  std::function<bool(std::string_view)> write_bytes_;
  std::function<bool()> frames_ready_;
  bool cork_ = false;   // under write_mutex_
  std::string corked_;  // whole frames waiting to go out; under write_mutex_
  std::int64_t requests_ = 0;
  std::counting_semaphore<max_link_request_threads> slots_{max_link_request_threads};
  std::list<Srv_common::Background<void>> threads_;  // the requests running beside the loop
  std::unique_ptr<Quic_fast_lane> fast_lane_;  // its connections use the multiplexer: stopped first
};

}  // namespace

bool prepare_and_is_async(Mux::MuxState& mux, std::string_view payload) {
  if (payload.empty()) return false;
  const auto b = static_cast<std::uint8_t>(payload[0]);
  // The bridge starts here, before the request's thread, so the command's environment can name it;
  // a read-only node refuses the command, and starts nothing (nor leaves its address in the home).
  if (b == op_byte(NodeOpcode::exec)) {
    if (Mux::is_writable(mux)) Mux::ensure_ui_bridge(mux);
    return true;
  }
  if (b == op_byte(NodeOpcode::janet_call) && payload.size() >= 2 && payload[1] == 0) {
    if (Mux::is_writable(mux)) Mux::ensure_ui_bridge(mux);
    return true;
  }
  // A follower's read may wait for output; the link goes on reading meanwhile.
  if (b == op_byte(NodeOpcode::mux_job_ctl) && payload.size() >= 2 &&
      static_cast<std::uint8_t>(payload[1]) == static_cast<std::uint8_t>(MuxJobCtlOp::mux_read_job_output)) {
    auto req = Mux_read_job_output_req::decode(payload);
    return req && req->from && req->wait_ms > 0;
  }
  return false;
}

std::int64_t next_link_id() { return link_counter.fetch_add(1); }

void serve_stream(const Link_config& cfg, const Stream_io& io) {
  auto first = io.read_first();
  if (!first || first->size() < Mox_proto::conn_preamble::length) return;
  if (!Mox_proto::conn_preamble::decode(*first, 0)) return;
  Link link(cfg, 1, io.write_frame, io.write_frame_parts);
  if (!link.welcome()) return;
  if (io.write_bytes && io.frame_ready) link.gather_replies(io.write_bytes, io.frame_ready);
  link.run(io.read_frame);
  link.finish();
}

void serve_fds(const Link_config& cfg, int in_fd, int out_fd) {
  Srv_common::ignore_sigpipe_once();
  Mux::State_ptr own;
  const Link_config c = with_mux(cfg, own);
  Mux::MuxState& mux = *c.mux;
  Stream_io io;
  io.read_first = [&]() -> std::optional<std::string> {
    if (!wait_fd_or_shutdown(mux, in_fd)) return std::nullopt;
    auto r = Srv_common::read_exact_fd(std::nullopt, in_fd, Mox_proto::conn_preamble::length);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  auto frames = Srv_common::Frame_reader::of_fd(in_fd);
  io.read_frame = [&]() -> std::optional<std::string> {
    return frames.next([&] { return wait_fd_or_shutdown(mux, in_fd); });
  };
  io.frame_ready = [&] { return frames.ready(); };
  io.write_bytes = [out_fd](std::string_view bytes) {
    return Srv_common::write_all_fd(std::nullopt, out_fd, bytes).has_value();
  };
  io.write_frame = [out_fd](std::string_view payload) {
    return Srv_common::write_frame_fd(std::nullopt, out_fd, payload).has_value();
  };
  io.write_frame_parts = [out_fd](std::string_view head, std::string_view body) {
    return Srv_common::write_frame_parts_fd(std::nullopt, out_fd, head, body).has_value();
  };
  serve_stream(c, io);
}

void HandoffRequest::store(std::string target) {
  std::lock_guard lock(mutex_);
  target_ = std::move(target);
}

std::optional<std::string> HandoffRequest::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(target_, std::nullopt);
}

bool HandoffRequest::pending() const {
  std::lock_guard lock(mutex_);
  return target_.has_value();
}

void serve_local_ipc(const Link_config& cfg, HandoffRequest* handoff, Mox_native_core::Ipc::Conn conn) {
  Mux::State_ptr own;
  Link_config c = with_mux(cfg, own);
  c.handoff = handoff;
  Mux::MuxState& mux = *c.mux;
  namespace Ipc = Mox_native_core::Ipc;
  // The socket's messages are laid out as the frames of a byte link, so they are read the same
  // way: a burst of requests in one read, and their replies gathered into one send.
  Srv_common::Frame_reader frames([&conn](std::string& buf, std::size_t want) { return Ipc::read_some(conn, buf, want); });
  auto wait = [&] {
    while (!Mux::is_shutdown_requested(mux) && !(handoff && handoff->pending())) {
      switch (Ipc::wait_readable(conn, ipc_poll_ms)) {
        case Ipc::Readiness::ready: return true;
        case Ipc::Readiness::timed_out: continue;
        case Ipc::Readiness::closed: return false;
      }
    }
    return false;
  };
  auto next = [&] { return frames.next(wait); };
  Stream_io io;
  io.read_first = next;
  io.read_frame = next;
  io.frame_ready = [&frames] { return frames.ready(); };
  io.write_bytes = [&conn](std::string_view bytes) { return Ipc::send_bytes(conn, bytes, Ipc::send_timeout_ms); };
  io.write_frame = [&conn](std::string_view payload) { return Ipc::send(conn, payload); };
  io.write_frame_parts = [&conn](std::string_view head, std::string_view body) {
    return Ipc::send_parts(conn, head, body);
  };
  serve_stream(c, io);
}

void serve_connection(const Link_config& cfg, int fd, std::stop_token stop) {
  Link link(
      cfg, 0, [fd](std::string_view payload) { return Srv_common::write_frame_fd(std::nullopt, fd, payload).has_value(); },
      [fd](std::string_view head, std::string_view body) {
        return Srv_common::write_frame_parts_fd(std::nullopt, fd, head, body).has_value();
      });
  if (!link.welcome()) return;
  auto frames = Srv_common::Frame_reader::of_fd(fd);
  link.gather_replies(
      [fd](std::string_view bytes) { return Srv_common::write_all_fd(std::nullopt, fd, bytes).has_value(); },
      [&frames] { return frames.ready(); });
  link.run([&]() -> std::optional<std::string> {
    return frames.next([&] { return wait_fd_or([&stop] { return stop.stop_requested(); }, fd); });
  });
  link.finish();
}

std::string resolve_listen_addr(std::string_view host, int port) {
  auto found = Mox_native_core::lookup_host(host, port, SOCK_STREAM);
  if (!found) return "127.0.0.1";
  const auto& a = found->front();
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr, buf, sizeof buf);
  else if (a.family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr, buf, sizeof buf);
  return buf[0] ? std::string(buf) : std::string("127.0.0.1");
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::expected<void, Tcp_listener_error> run_tcp(std::stop_token stop, std::string_view host, int port,
                                                const Link_config& cfg_in, std::string token,
                                                const std::function<void(int)>& ready) {
  if (token.empty()) return std::unexpected(Tcp_listener_error{"mox-node: TCP listener needs a bearer token"});
  Srv_common::ignore_sigpipe_once();
  // Before the port opens: a desktop that connects finds the node's copies of this build's
  // scripts already in place and sends nothing when its own are the same.
  (void)Sys_scripts::sync_local_home(std::nullopt);
  // The scripts a desktop uploads land where that start wrote them.
  Link_config cfg = cfg_in;
  if (!cfg.sys_dir) cfg.sys_dir = Sys_scripts::cache_dir();
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string addr = resolve_listen_addr(h, port);
  const bool v6 = addr.find(':') != std::string::npos;
  // Non-blocking: the accept loop takes what is pending and goes back to its handshakes.
  Fd lfd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (lfd.get() < 0) return std::unexpected(Tcp_listener_error{std::string("socket: ") + std::strerror(errno)});
  int one = 1;
  ::setsockopt(lfd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &s4->sin_addr);
    len = sizeof *s4;
  }
  if (::bind(lfd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(lfd.get(), tcp_listen_backlog) != 0)
    return std::unexpected(
        Tcp_listener_error{std::format("mox-node: cannot listen on {}:{}: {}", addr, port, std::strerror(errno))});
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
  const int bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (ready) ready(bound_port);

  // One multiplexer for the listener: every connection shares its jobs and manifest. Once a
  // client shuts it down, its jobs end and the connections go on with a fresh one.
  auto muxes = std::make_shared<Listener_mux>(cfg);
  // Made now rather than at the first connection: its build is hashed while clients connect.
  (void)muxes->current();
  struct Conn {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns;
  Tcp_admission admission(std::move(token));
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    conns.remove_if([](const Conn& k) { return k.done->load(); });
    // At the bound, new peers wait in the backlog until a connection ends; handshakes already
    // under way go on.
    const bool room = conns.size() < max_tcp_connections;
    fds.assign(1, pollfd{lfd.get(), static_cast<short>(room ? POLLIN : 0), 0});
    admission.poll_fds(fds);
    const int wait = admission.wait_ms(Steady::now(), listener_poll_ms);
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) fds.assign(1, pollfd{lfd.get(), 0, 0});
    const auto now = Steady::now();
    for (auto& fd : admission.advance(std::span<const pollfd>(fds).subspan(1), now)) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      Link_config c = cfg;
      auto held = muxes->current();
      c.mux = held.get();
      if (!cfg.mux) c.next_mux = [muxes] { return muxes->current(); };
      conns.push_back(Conn{std::jthread([c, held, cfd = fd.release(), done, stop] {
                             Fd conn(cfd);
                             try {
                               serve_connection(c, conn.get(), stop);
                             } catch (...) {
                               // A failing connection never takes the listener down.
                             }
                             done->store(true);
                           }),
                           done});
    }
    if (!(fds[0].revents & POLLIN)) continue;
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      const int cfd = ::accept4(lfd.get(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) break;
      ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      admission.add(Mox_native_core::Fd(cfd), peer_address_text(peer), now);
    }
  }
  muxes->shut_down();
  conns.clear();
  return {};
}

}  // namespace Node_rpc
