#include "mox_node_srv/node_rpc/quic_server.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/node_rpc/auth_backoff.hpp"
#include "mox_node_srv/node_rpc/quic_frames.hpp"
#include "mox_node_srv/srv_common/background.hpp"
#include "mox_node_srv/srv_common/frame_reader.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_proto/conn_preamble.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Node_rpc {

namespace {

using Mox_quic::Connection;
using Mox_quic::Stream;

constexpr int stop_poll_ms = 100;
// From this size on a reply is worth sending without a copy.
constexpr std::size_t large_reply = 16384;
// Replies gathered beyond this go out before the next request is served.
constexpr std::size_t gather_bound = 256 * 1024;

// The queue between the pushing threads (the multiplexer's) and the push stream's writer.
struct Push_queue {
  std::atomic<bool> push_dead{false};
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> pending{0};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> items;  // nothing: the end marker

  void put(std::optional<std::string> item) {
    std::lock_guard lk(mu);
    items.push_back(std::move(item));
    cv.notify_one();
  }
  void close() {
    bool expected = false;
    if (closed.compare_exchange_strong(expected, true)) put(std::nullopt);
  }
  std::optional<std::string> take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !items.empty(); });
    auto item = std::move(items.front());
    items.pop_front();
    return item;
  }
  // Called from the multiplexer's threads: only atomics and the locked queue.
  bool send(std::string_view payload) {
    if (push_dead.load()) return false;
    const auto len = static_cast<std::int64_t>(payload.size());
    if (pending.fetch_add(len) + len > push_backlog_limit) {
      pending.fetch_sub(len);
      // A client that does not read its pushes loses the push stream, not the connection.
      push_dead.store(true);
      close();
      return false;
    }
    put(std::string(payload));
    return true;
  }
};

void push_loop(Stream push, const std::shared_ptr<Push_queue>& q) {
  try {
    for (;;) {
      auto item = q->take();
      if (!item) {
        push.finish();
        return;
      }
      q->pending.fetch_sub(static_cast<std::int64_t>(item->size()));
      Mox_quic::write_frame(push, pack_rpc(0, *item));
    }
  } catch (const std::exception&) {
    q->push_dead.store(true);
  }
}

void datagram_loop(Connection conn) {
  try {
    for (;;) {
      auto d = Mox_quic::decode_typed_datagram(conn.recv_datagram());
      if (d && d->type == Mox_quic::datagram_type::echo_request)
        Mox_quic::send_typed_datagram(conn, Mox_quic::datagram_type::echo_reply, d->payload);
    }
  } catch (const std::exception&) {
    // The connection ended.
  }
}

// The requests of a batch arrive together on one stream. They are read in bulk, and their
// replies gather while further requests are at hand, then leave in one write: full packets in one
// segmented send, where a write per reply sent a packet, and took the engine's lock, for each.
void rpc_loop(Stream s, const Dispatch_context& base, std::atomic<std::int64_t>& requests) {
  std::string out;  // framed replies not yet written
  try {
    auto frames = quic_stream_frames(s);
    for (;;) {
      auto frame = frames.next();
      if (!frame) break;  // the end of the stream, or a frame length out of bounds
      auto env = unpack_rpc(*frame);
      if (!env || env->payload.empty()) continue;
      Dispatch_context ctx = base;
      ctx.requests = ++requests;
      std::string reply = dispatch_request(ctx, env->payload);
      const bool more = frames.ready();
      // A client that sent its last request already: the replies and the end leave together.
      const bool last = !more && s.at_end();
      const std::string head = Mox_quic::encode_frame_header(4 + reply.size()) + pack_rpc(env->id, {});
      if (reply.size() >= large_reply) {
        // A large reply is handed over whole rather than copied behind what gathered.
        if (!out.empty()) s.write({}, std::exchange(out, {}));
        if (last) return s.write_last(head, std::move(reply));
        s.write(head, std::move(reply));
        continue;
      }
      out += head;
      out += reply;
      if (last) return s.write_last({}, std::move(out));
      if (!more || out.size() >= gather_bound) s.write({}, std::exchange(out, {}));
    }
    if (!out.empty()) s.write({}, std::exchange(out, {}));
  } catch (const std::exception&) {
    // End of the stream, its reset or the connection's end.
  }
  s.finish();
}

// The threads that serve a connection's request streams. Each waits for the next stream itself
// and serves the one it takes: a stream handed from an accepting thread to a serving one waits
// for a second thread to be woken and scheduled, which a busy machine makes long. A thread that
// takes a stream while no other waits for the next one starts one that does, so a stream never
// waits for a busy thread and a slow request delays no other. A thread that finished its stream
// waits for the next one instead of ending (starting a thread costs more than a small request),
// unless enough others wait already; then it goes back to the process's background threads, and
// the next stream that needs one takes it from there.
class Stream_workers {
 public:
  Stream_workers(Connection conn, std::function<void(Stream)> serve)
      : conn_(std::move(conn)), serve_(std::move(serve)) {}
  Stream_workers(const Stream_workers&) = delete;
  Stream_workers& operator=(const Stream_workers&) = delete;
  ~Stream_workers() { stop(); }

  // Serves streams on the calling thread too, until the connection ends.
  void serve_until_closed() { work(true); }

  // Waits for every stream being served; the connection is closed by then, so none takes long.
  void stop() {
    std::list<Srv_common::Background<void>> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    threads.clear();
  }

 private:
  static constexpr std::size_t keep_waiting = 4;

  void work(bool owner) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (stopping_ || ended_ || (!owner && waiting_ >= keep_waiting)) return;
      ++waiting_;
      lk.unlock();
      Stream s;
      bool ended = false;
      try {
        s = conn_.accept_bidi();
      } catch (const std::exception&) {
        ended = true;  // the connection ended
      }
      lk.lock();
      --waiting_;
      if (ended) {
        ended_ = true;
        return;
      }
      if (waiting_ == 0 && !stopping_) spawn();
      lk.unlock();
      serve_(std::move(s));
      lk.lock();
    }
  }

  // Under mu_.
  void spawn() {
    std::erase_if(threads_, [](const Srv_common::Background<void>& w) { return w.ready(); });
    threads_.push_back(Srv_common::run_in_background_domain([this] { work(false); }));
  }

  Connection conn_;
  std::function<void(Stream)> serve_;
  std::mutex mu_;
  std::size_t waiting_ = 0;  // threads waiting for the next stream
  bool stopping_ = false;
  bool ended_ = false;
  std::list<Srv_common::Background<void>> threads_;
};

}  // namespace

Mox_quic::Admission_limits quic_admission_limits() {
  Mox_quic::Admission_limits lim;
  // The preamble and the largest authentication frame, with room to spare.
  lim.max_data = 4 * max_auth_frame_bytes;
  lim.handshake_timeout = handshake_deadline;
  lim.max_handshaking = 2 * max_pending_handshakes;
  return lim;
}

void serve_quic_connection(const Link_config& cfg_in, HandoffRequest* handoff, std::string_view token,
                           Connection conn, Quic_admission& admission) {
  Mux::State_ptr own;
  Link_config cfg = cfg_in;
  if (!cfg.mux) {
    own = Mux::create(cfg.root, cfg.writable);
    cfg.mux = own.get();
  }
  const std::int64_t link_id = next_link_id();
  auto pushes = std::make_shared<Push_queue>();
  std::atomic<std::int64_t> requests{0};
  Dispatch_context base;
  base.sys_dir = cfg.sys_dir;
  base.confined = cfg.confined;
  base.background = true;
  base.mux = cfg.mux;
  base.root = cfg.root;
  base.writable = cfg.writable;
  base.hostname = host_name();
  base.handoff = handoff;
  // As on every link: a read-only viewer never takes the desktop's push stream over.
  if (cfg.writable) base.push_sink = Push_sink{link_id, [pushes](std::string_view p) { return pushes->send(p); }};

  std::jthread push_writer, datagrams;
  Stream_workers streams(conn, [&base, &requests](Stream s) { rpc_loop(std::move(s), base, requests); });
  try {
    // The rules of TCP admission: one short deadline for the whole handshake, an authentication
    // frame past a few KiB refused before any of it is read, and the refusals of wrong tokens from
    // one address sent further and further apart.
    auto waiting = admission.enter(conn, conn.peer_host());
    if (!waiting) return;
    const auto handshake_end = Mox_quic::Clock::now() + handshake_deadline;
    const Mox_quic::Deadline handshake_by = handshake_end;
    Stream ctl = conn.accept_bidi(handshake_by);
    const std::string pre = Mox_quic::read_exact(ctl, Mox_proto::conn_preamble::length, handshake_by);
    auto decoded = Mox_proto::conn_preamble::decode(pre, 0);
    if (!decoded) {
      ctl.finish();
      conn.close(quic_close_code, msg_bad_preamble);
      return;
    }
    std::optional<std::string> presented;
    if (decoded->first.flags & Mox_proto::conn_preamble::flag_auth) {
      const std::string head = Mox_quic::read_exact(ctl, Mox_quic::frame_header_length, handshake_by);
      if (auto n = Mox_quic::decode_frame_length(head, static_cast<std::int32_t>(max_auth_frame_bytes)))
        presented = decode_auth_frame(Mox_quic::read_exact(ctl, static_cast<std::size_t>(*n), handshake_by));
    }
    // A peer that showed no token guessed nothing: it is refused at once.
    auto verdict = Quic_admission::Verdict::refused;
    if (presented) verdict = admission.check(*waiting, conn.peer_host(), token, presented, handshake_end);
    if (verdict != Quic_admission::Verdict::admitted) {
      Mox_quic::write_frame(ctl, encode_err(msg_auth_required));
      ctl.finish();
      conn.close(quic_close_code, msg_unauthorized);
      return;
    }
    waiting->leave();
    conn.admit();
    // The connection's 9P-lite session, shared by its request streams as a link's is by its
    // requests. Made only now: every session takes a share of the node's descriptors.
    base.vfs = Vfs_server::create(cfg.confined, cfg.root, cfg.writable);
    Mox_quic::write_frame(ctl, encode_welcome(1, base.hostname, cfg.root));
    ctl.finish();

    Stream push = conn.open_uni();
    push.write(Mox_proto::conn_preamble::encode(Mox_proto::ConnPreamble{
        Mox_proto::PreambleKind::Push, 0, Mox_proto::Viewer_id::of_u32_exn(1), Mox_proto::Seq_id::of_u32(1)}));
    push_writer = std::jthread([push, pushes] { push_loop(push, pushes); });
    datagrams = std::jthread([conn] { datagram_loop(conn); });
    streams.serve_until_closed();
  } catch (const std::exception&) {
    // The connection ended: end of stream, a transport error or a bad frame.
  }
  pushes->push_dead.store(true);
  pushes->close();
  if (conn.is_open()) conn.close(0, "");
  streams.stop();
  push_writer = {};
  datagrams = {};
  if (base.vfs) Vfs_server::close_all(*base.vfs);
  if (base.push_sink) Mux::unbind_push_sink(*cfg.mux, link_id);
  if (own) Mux::request_shutdown(*own);
}

std::expected<void, std::string> run_quic(std::stop_token stop, const Link_config& cfg_in, const Quic_listen_opts& opts) {
  if (opts.token.empty()) return std::unexpected(std::string("mox-node QUIC server failed: a bearer token is required"));
  (void)Sys_scripts::sync_local_home(std::nullopt);
  // One multiplexer for the listener: every connection shares its jobs.
  Mux::State_ptr own;
  Link_config cfg = cfg_in;
  if (!cfg.mux) {
    own = Mux::create(cfg.root, cfg.writable);
    Mux::start_build_id(*own);
    cfg.mux = own.get();
  }
  if (!cfg.sys_dir) cfg.sys_dir = Sys_scripts::cache_dir();
  Mox_quic::Listen_options lo;
  lo.host = opts.host;
  lo.port = opts.port;
  lo.cert_file = opts.cert_file;
  lo.key_file = opts.key_file;
  lo.admission = quic_admission_limits();
  const std::string token = opts.token;
  auto admission = std::make_shared<Quic_admission>();
  lo.handler = [cfg, token, admission](Connection c) {
    serve_quic_connection(cfg, nullptr, token, std::move(c), *admission);
  };
  auto listener = Mox_quic::start(std::move(lo));
  if (!listener) {
    if (own) Mux::request_shutdown(*own);
    return std::unexpected("mox-node QUIC server failed: " + listener.error());
  }
  if (opts.ready) opts.ready((*listener)->port(), (*listener)->cert_pem());
  while (!stop.stop_requested() && !Mux::is_shutdown_requested(*cfg.mux))
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_poll_ms));
  // Jobs are signalled first, so that no connection's request waits on one while the listener
  // waits on the connections.
  if (own) Mux::request_shutdown(*own);
  (*listener)->stop();
  return {};
}

int fast_lane_port_from_env() {
  const char* env = std::getenv("MOX_QUIC_PORT");
  if (!env) return 0;
  const std::string t(mox_workspace::trim(env));
  if (t.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(t.c_str(), &end, 10);
  if (end != t.c_str() + t.size() || errno != 0 || v < 0 || v > 65535) return 0;
  return static_cast<int>(v);
}

Quic_fast_lane::Quic_fast_lane(Link_config cfg, HandoffRequest* handoff) : cfg_(std::move(cfg)), handoff_(handoff) {}

Quic_fast_lane::~Quic_fast_lane() { stop(); }

std::expected<QuicFastLaneOffer, std::string> Quic_fast_lane::offer() {
  std::lock_guard lk(mu_);
  if (stopped_.load()) return std::unexpected(std::string(msg_server_shutting_down));
  if (listener_)
    return QuicFastLaneOffer{static_cast<std::uint16_t>(listener_->port()), token_, listener_->cert_pem()};
  auto token = generate_auth_token();
  if (!token) return std::unexpected(token.error());
  Mox_quic::Listen_options lo;
  lo.host = "0.0.0.0";
  lo.port = fast_lane_port_from_env();
  lo.admission = quic_admission_limits();
  lo.handler = [cfg = cfg_, handoff = handoff_, tok = *token, admission = admission_](Connection c) {
    serve_quic_connection(cfg, handoff, tok, std::move(c), *admission);
  };
  auto listener = Mox_quic::start(std::move(lo));
  if (!listener) return std::unexpected(listener.error());
  listener_ = std::move(*listener);
  token_ = std::move(*token);
  return QuicFastLaneOffer{static_cast<std::uint16_t>(listener_->port()), token_, listener_->cert_pem()};
}

void Quic_fast_lane::stop() {
  stopped_.exchange(true);
  std::unique_ptr<Mox_quic::QuicServerHandle> l;
  {
    std::lock_guard lk(mu_);
    l = std::move(listener_);
  }
  if (l) l->stop();
}

}  // namespace Node_rpc
