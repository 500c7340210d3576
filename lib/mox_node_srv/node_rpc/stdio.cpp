#include "mox_node_srv/node_rpc/stdio.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "mox_native_core/ipc_stream.hpp"
#include "mox_node_srv/node_rpc/mux_daemon.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_proto/conn_preamble.hpp"
#include "mox_proto/wire.hpp"
#include "mox_quic/certs.hpp"

namespace Node_rpc {

namespace {

namespace Ipc = Mox_native_core::Ipc;
using Srv_common::pause_ms;
using Srv_common::steady_now;

constexpr int stdio_pipe_bytes = 1 << 20;

std::optional<std::string> recv_message(Ipc::Conn& conn, int timeout_ms) {
  auto r = Ipc::recv(conn, timeout_ms);
  if (auto* m = std::get_if<Ipc::Message>(&r)) return std::move(m->bytes);
  return std::nullopt;
}

bool is_v11_welcome(std::string_view msg) {
  auto w = decode_welcome_wire(msg);
  return w && !w->legacy;
}

struct Reconnected {
  Ipc::Conn conn;
  std::string welcome;
};

std::optional<Reconnected> reconnect_v11(std::string_view preamble, double deadline, const Stdio_opts& o) {
  for (;;) {
    auto c = connect_or_spawn_mux_daemon(o.confined, o.session, o.root, o.writable, o.idle_timeout);
    if (!c || !*c) {
      if (steady_now() >= deadline) return std::nullopt;
      pause_ms(legacy_reconnect_pause_ms);
      continue;
    }
    Ipc::Conn conn = std::move(**c);
    if (!Ipc::send(conn, preamble)) {
      Ipc::conn_close(conn);
      return std::nullopt;
    }
    auto msg = recv_message(conn, legacy_reconnect_recv_ms);
    if (!msg) {
      Ipc::conn_close(conn);
      if (steady_now() >= deadline) return std::nullopt;
      pause_ms(legacy_reconnect_pause_ms);
      continue;
    }
    if (is_v11_welcome(*msg) || steady_now() >= deadline) return Reconnected{conn, std::move(*msg)};
    Ipc::conn_close(conn);
    pause_ms(legacy_reconnect_pause_ms);
  }
}

// Asks a legacy daemon to become the running executable; the new connection and welcome when a
// current daemon answers.
std::optional<Reconnected> upgrade_legacy(Ipc::Conn& conn, std::string_view preamble, const Stdio_opts& o) {
  std::string req(1, static_cast<char>(op_byte(NodeOpcode::mux_hot_upgrade)));
  Mox_proto::add_str32(req, Srv_common::resolve_self_executable().first);
  if (!Ipc::send(conn, req)) return std::nullopt;
  auto answer = recv_message(conn, legacy_upgrade_answer_ms);
  if (!answer || answer->empty() || std::uint8_t((*answer)[0]) != reply_byte(NodeOpcode::mux_hot_upgrade))
    return std::nullopt;
  Ipc::conn_close(conn);
  pause_ms(legacy_reconnect_pause_ms);
  return reconnect_v11(preamble, steady_now() + legacy_reconnect_window_s, o);
}

void serve_in_process(const Stdio_opts& o, int in_fd, int out_fd) {
  // A node ended by a signal (its ssh session hung up, say) leaves no fast-lane certificate behind.
  Mox_quic::remove_staged_on_signals();
  Link_config cfg;
  cfg.sys_dir = Sys_scripts::cache_dir();
  cfg.confined = o.confined;
  cfg.root = o.root;
  cfg.writable = o.writable;
  serve_fds(cfg, in_fd, out_fd);
}

// Shared by the relay's two threads; the input thread may outlive the relay, blocked on its
// descriptor until the process ends, so it holds its own share.
struct Relay_state {
  Ipc::Conn conn;
  std::atomic<bool> stop{false};
};

// The bytes of one direction of the relay as they arrive. The frames of the link and the
// messages of the daemon's socket are laid out alike (a little-endian length, then the payload),
// so whole frames pass on as the bytes they came in: a burst of frames that one read brought goes
// on in one write, where taking them one by one cost two reads and a write each.
class Frame_runs {
 public:
  // The buffer that reads append to; scan() then looks at what they brought.
  std::string& buffer() { return buf_; }
  // How much the next read should ask for: the rest of a large frame in one go.
  std::size_t want() const {
    const std::size_t have = buf_.size() - whole_;
    if (have < 4) return read_chunk;
    return std::max(read_chunk, 4 + length_at(whole_) - have);
  }
  // Finds the frames that are now whole; false once a frame over the bound has come.
  bool scan() {
    while (buf_.size() - whole_ >= 4) {
      // The bit above the length is cleared here, so the daemon reads the length the relay read.
      buf_[whole_ + 3] = static_cast<char>(static_cast<unsigned char>(buf_[whole_ + 3]) & 0x7f);
      const std::size_t len = length_at(whole_);
      if (len > Srv_common::max_frame_payload) return false;
      if (buf_.size() - whole_ < 4 + len) break;
      whole_ += 4 + len;
    }
    return true;
  }
  std::string_view whole() const { return std::string_view(buf_).substr(0, whole_); }
  // Drops the whole frames once they have gone on; a partial frame stays for the next read.
  void drop_whole() {
    buf_.erase(0, whole_);
    whole_ = 0;
  }

 private:
  static constexpr std::size_t read_chunk = 256 * 1024;
  std::size_t length_at(std::size_t at) const { return Srv_common::frame_length(std::string_view(buf_).substr(at, 4)); }
  std::string buf_;
  std::size_t whole_ = 0;
};

// pump_stdin_to_daemon: frames from the input go to the daemon until the input ends, a send
// fails or the relay stops.
void pump_stdin_to_daemon(Relay_state& state, int in_fd) {
  Frame_runs runs;
  while (!state.stop.load()) {
    const std::size_t want = runs.want();
    std::string& buf = runs.buffer();
    const std::size_t have = buf.size();
    ssize_t n = 0;
    buf.resize_and_overwrite(have + want, [&](char* p, std::size_t) {
      do n = ::read(in_fd, p + have, want);
      while (n < 0 && errno == EINTR);
      return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n <= 0 || !runs.scan()) break;
    if (runs.whole().empty()) continue;
    if (!Ipc::send_bytes(state.conn, runs.whole(), -1)) break;
    runs.drop_whole();
  }
}

// The daemon's messages to the output, until the daemon closes or the relay stops.
void pump_daemon_to_stdout(Relay_state& state, int out_fd) {
  Frame_runs runs;
  while (!state.stop.load()) {
    const auto ready = Ipc::wait_readable(state.conn, relay_recv_step_ms);
    if (ready == Ipc::Readiness::timed_out) continue;
    if (ready == Ipc::Readiness::closed) break;
    auto n = Ipc::read_some(state.conn, runs.buffer(), runs.want());
    if (!n || !runs.scan()) break;
    if (runs.whole().empty()) continue;
    if (!Srv_common::write_all_fd(std::nullopt, out_fd, runs.whole())) break;
    runs.drop_whole();
  }
}

}  // namespace

void relay_to_mux_daemon(int in_fd, int out_fd, Ipc::Conn& conn, const Stdio_opts& o) {
  auto preamble = Srv_common::read_exact_fd(std::nullopt, in_fd, Mox_proto::conn_preamble::length);
  if (!preamble) return;
  if (!Ipc::send(conn, *preamble)) return;
  std::optional<std::string> welcome;
  for (;;) {
    auto r = Ipc::recv(conn, relay_welcome_wait_ms);
    if (auto* m = std::get_if<Ipc::Message>(&r)) {
      welcome = std::move(m->bytes);
      break;
    }
    if (std::holds_alternative<Ipc::Closed>(r)) return;
  }
  if (o.writable) {
    auto w = decode_welcome_wire(*welcome);
    if (w && w->legacy) {
      if (auto fresh = upgrade_legacy(conn, *preamble, o)) {
        conn = fresh->conn;
        welcome = std::move(fresh->welcome);
      }
    }
  }
  if (!Srv_common::write_frame_fd(std::nullopt, out_fd, *welcome)) return;

  auto state = std::make_shared<Relay_state>();
  state->conn = conn;
  std::thread([state, in_fd] {
    pump_stdin_to_daemon(*state, in_fd);
    state->stop.store(true);
    // Shutting the connection wakes the calling thread at once rather than at its next receive
    // step, so the process (and the ssh session it serves) ends as soon as the client has gone.
    Ipc::conn_close(state->conn);
  }).detach();
  pump_daemon_to_stdout(*state, out_fd);
  state->stop.store(true);
}

int run_stdio(const Stdio_opts& o) {
  Srv_common::ignore_sigpipe_once();
  // The home's copies of the scripts are brought up to this build beside the link's start, not
  // before it: a daemon this node relays to did the same when it started, and this node waits
  // for it before it serves a link itself (and before it ends).
  constexpr auto policy = std::launch::async | std::launch::deferred;
  auto home_synced = std::async(policy, [] { (void)Sys_scripts::sync_local_home(std::nullopt); });
  const int in_fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (in_fd < 0 || out_fd < 0) return 1;
  // Pipes from the login's server carry the link's large frames in fewer passes when they are
  // wider than the default 64 KiB; descriptors that are no pipes (or a lower system bound) refuse.
  for (const int fd : {in_fd, out_fd}) (void)::fcntl(fd, F_SETPIPE_SZ, stdio_pipe_bytes);
  // Whatever else in the process writes to standard output lands on standard error, never
  // inside the frame stream.
  (void)::dup2(STDERR_FILENO, STDOUT_FILENO);
  if (o.ephemeral) {
    home_synced.wait();
    serve_in_process(o, in_fd, out_fd);
    Srv_common::close_fd_noerr(in_fd);
    Srv_common::close_fd_noerr(out_fd);
    return 0;
  }
  auto found = connect_or_spawn_mux_daemon(o.confined, o.session, o.root, o.writable, o.idle_timeout);
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().c_str());
    return 1;
  }
  if (!*found) {
    home_synced.wait();
    serve_in_process(o, in_fd, out_fd);
    Srv_common::close_fd_noerr(in_fd);
    Srv_common::close_fd_noerr(out_fd);
    return 0;
  }
  Ipc::Conn conn = std::move(**found);
  relay_to_mux_daemon(in_fd, out_fd, conn, o);
  Ipc::conn_close(conn);
  // The input descriptor stays with the relay's input thread, which may still be reading it.
  Srv_common::close_fd_noerr(out_fd);
  return 0;
}

}  // namespace Node_rpc
