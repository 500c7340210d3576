#include "mox_quic/transport.hpp"

#include "mox_quic/loss_bound.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_ossl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <format>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mox_native_core/fd.hpp"
#include "mox_quic/config.hpp"
#include "mox_quic/mox_tls_cert.hpp"

namespace Mox_quic {

namespace detail {

namespace {

constexpr std::size_t cid_length = 18;
// Small enough that every stream the peer may open, each holding less than this unread, stays
// within the connection's first window (128 x 32 KiB = 4 MiB): no reader can wait on bytes the
// window keeps back.
constexpr std::size_t read_wake_cap = 32 * 1024;
constexpr std::size_t max_packet = 1500;
// One receive takes what the kernel coalesced from a peer's segmented send: up to 64 KiB.
constexpr std::size_t recv_buffer = 65536 + max_packet;
constexpr int recv_batch = 64;
// One segmented send stays within a single UDP datagram's length field (and the kernel's
// segment count) for every packet size a path may use.
constexpr std::size_t send_batch_bytes = 61'440;
constexpr std::size_t send_batch_segments = 40;
// Segmented sends per connection per pass: the I/O thread goes back to its socket between them,
// so that acknowledgements keep flowing while a large reply is sent.
constexpr int send_rounds = 8;
// A writer sends what it queued itself, as far as the congestion window and pacing let it: the
// I/O thread would first have to be woken and scheduled, a wait a busy machine makes long. The
// bound (about 3.5 MiB) keeps the lock from being held for a whole large window.
constexpr int writer_send_rounds = 64;
// Bytes of a short-header packet around a datagram's payload: flags, connection id, packet
// number, AEAD tag, frame type and length.
constexpr int datagram_overhead_fixed = 1 + 4 + 16 + 3;
// Every QUIC path carries datagrams of this size.
constexpr std::size_t min_path_payload = 1200;
// A packet that waited longer than this in the socket is taken as arrived when read (see
// arrival_ts): the wall clock was likely set meanwhile.
constexpr ngtcp2_tstamp max_arrival_age = 2 * NGTCP2_SECONDS;
// Datagrams received and not yet taken, or queued and not yet sent; beyond it the oldest go, as
// a lost one would.
constexpr std::size_t max_datagrams_queued = 256;

using Fd = Mox_native_core::Fd;

// Every packet is sealed and opened with the suite both ends agree on: AES-128-GCM costs less
// per byte than the library's first choice, AES-256-GCM, and is what QUIC stacks usually lead
// with. The others stay for peers that lack it.
constexpr const char* cipher_suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void random_bytes(std::uint8_t* p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string openssl_error_text() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

struct Ssl_ctx_free {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Ssl_ctx_ptr = std::unique_ptr<SSL_CTX, Ssl_ctx_free>;

std::string alpn_wire() {
  std::string w(1, static_cast<char>(alpn.size()));
  w.append(alpn);
  return w;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
  const std::string want = alpn_wire();
  for (unsigned i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == alpn.size() && std::memcmp(in + i + 1, alpn.data(), len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A plain request is cut to net.core.rmem_max / wmem_max, 212,992 bytes on a stock host: at
// 50 MB/s that is some 4 ms of packets, which one late wake-up of the I/O thread overruns. A
// privileged process (a node run as a system service) may take the size asked for regardless.
void size_socket_buffer(int fd, int opt, int force_opt, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
}

std::once_flag crypto_once;
void init_crypto() {
  std::call_once(crypto_once, [] { (void)ngtcp2_crypto_ossl_init(); });
}

}  // namespace

struct Stream_state {
  std::int64_t id = -1;
  // Its reader and writer wait here (under the engine's lock), so that a packet for one stream
  // wakes no thread of another.
  std::condition_variable cv;
  // Receiving side.
  std::string rx;
  std::size_t rx_pos = 0;
  std::size_t rx_wake_at = 1;  // the reader waits for this many bytes; fewer arriving wake no one
  bool rx_waiting = false;      // a reader sleeps on cv: only then does arriving data wake it
  // A reader waiting with nothing buffered lends its buffer: arriving bytes go straight into it
  // (one copy less), count as read at once (no window holds them back), and wake the reader only
  // when it has all it asked for.
  char* rx_dest = nullptr;
  std::size_t rx_dest_cap = 0;
  std::size_t rx_dest_len = 0;
  bool fin_rcvd = false;
  std::optional<std::uint64_t> reset_code;
  // Sending side: every byte stays where it was queued until the peer has acknowledged it,
  // since the transport sends from the application's memory.
  std::deque<std::string> tx;
  std::uint64_t tx_base = 0;  // stream offset of tx.front()[0]
  std::uint64_t tx_acked = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_total = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool write_shut = false;
  bool closed = false;

  bool wants_send() const {
    return !write_shut && !closed && (tx_sent < tx_total || (fin_queued && !fin_sent));
  }
  // The unsent bytes that follow tx_sent within one queued piece.
  ngtcp2_vec next_vec() const {
    std::uint64_t off = tx_base;
    for (const auto& piece : tx) {
      if (tx_sent < off + piece.size()) {
        const auto skip = tx_sent - off;
        return ngtcp2_vec{reinterpret_cast<std::uint8_t*>(const_cast<char*>(piece.data())) + skip,
                          piece.size() - skip};
      }
      off += piece.size();
    }
    return ngtcp2_vec{nullptr, 0};
  }
};

struct Conn_state {
  struct Engine* eng = nullptr;
  ngtcp2_conn* conn = nullptr;
  SSL* ssl = nullptr;
  ngtcp2_crypto_ossl_ctx* octx = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path_storage ps{};
  Udp_addr remote;
  bool established = false;
  bool dead = false;
  bool held = false;  // not admitted yet: small windows, no datagrams
  // Opening streams and accepting unidirectional ones wait on cv, the datagram reader on dg_cv.
  // Accepting bidirectional streams waits on bidi_cv, which wakes one waiter per new stream:
  // several threads may wait for the next request and only one of them can take it.
  std::condition_variable cv;
  std::condition_variable bidi_cv;
  std::condition_variable dg_cv;
  std::optional<Close_info> closed;
  std::map<std::int64_t, std::shared_ptr<Stream_state>> streams;
  std::deque<std::shared_ptr<Stream_state>> in_bidi, in_uni;
  std::deque<std::string> dg_in;
  std::deque<std::string> dg_out;
  std::vector<std::uint8_t> close_pkt;
  bool send_more = false;  // write_conn left packets it could send for the next pass
  Loss_bound loss_bound;
  std::uint64_t pace_wait = 0;  // when the loss bound's rate lets new data go again; 0: not waiting
  ngtcp2_tstamp drain_until = 0;
  std::vector<std::string> cids;
  std::string pinned_der;

  Conn_state() = default;
  Conn_state(const Conn_state&) = delete;
  Conn_state& operator=(const Conn_state&) = delete;
  ~Conn_state() {
    if (ssl) SSL_set_app_data(ssl, nullptr);
    if (conn) ngtcp2_conn_del(conn);
    if (octx) ngtcp2_crypto_ossl_ctx_del(octx);
    if (ssl) SSL_free(ssl);
  }

  // The map keeps the stream alive while a callback uses it: no reference count is taken.
  Stream_state* stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
};

struct Engine : std::enable_shared_from_this<Engine> {
  std::mutex mu;
  std::condition_variable cv;
  Fd udp;
  Fd wake;
  bool server = false;
  Udp_addr local;
  std::array<std::uint8_t, 32> secret{};
  Ssl_ctx_ptr ctx;
  const Transport_config& cfg = default_config();
  std::unordered_map<std::string, std::shared_ptr<Conn_state>> by_cid;
  std::vector<std::shared_ptr<Conn_state>> conns;
  std::vector<std::shared_ptr<Conn_state>> to_hand;
  Connection_handler handler;
  std::optional<Admission_limits> admission;
  struct Handler_thread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Handler_thread> handlers;
  std::mutex handlers_mu;
  std::jthread io;
  bool stopping = false;
  std::atomic<bool> stop_once{false};
  ngtcp2_tstamp sleep_until = 0;
  // The latest time given to the transport, which wants its times in order.
  ngtcp2_tstamp ts_floor = 0;
  ngtcp2_tstamp stamp() {
    ts_floor = std::max(ts_floor, now_ts());
    return ts_floor;
  }
  // Scratch of the write and read paths, which run under mu: no allocation per packet or pass.
  std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(send_batch_bytes + max_packet);
  std::vector<std::uint8_t> rxbuf = std::vector<std::uint8_t>(recv_buffer);
  std::vector<std::shared_ptr<Stream_state>> cand;  // the streams write_conn is sending from
  std::size_t cand_next = 0;
  // Segmented sends (UDP_SEGMENT) and coalesced receives (UDP_GRO), while the kernel takes them.
  bool gso = true;

  // ---- protocol callbacks (all run under mu, on whichever thread called into ngtcp2) ----

  static Conn_state* cs(void* ud) { return static_cast<Conn_state*>(ud); }

  static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto* c = cs(ud);
    auto st = c->stream(sid);
    if (!st) return 0;
    if (st->rx_dest && st->rx_pos == st->rx.size()) {
      const std::size_t k = std::min(len, st->rx_dest_cap - st->rx_dest_len);
      if (k > 0) {
        std::memcpy(st->rx_dest + st->rx_dest_len, data, k);
        st->rx_dest_len += k;
        data += k;
        len -= k;
        (void)ngtcp2_conn_extend_max_stream_offset(conn, sid, k);
        (void)ngtcp2_conn_extend_max_offset(conn, k);
      }
    }
    st->rx.append(reinterpret_cast<const char*>(data), len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_rcvd = true;
    const std::size_t ready = st->rx_dest_len + (st->rx.size() - st->rx_pos);
    if (st->rx_waiting && (st->fin_rcvd || ready >= st->rx_wake_at)) {
      st->rx_waiting = false;
      st->cv.notify_all();
    }
    return 0;
  }

  static int on_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t len, void* ud, void*) {
    auto* c = cs(ud);
    auto st = c->stream(sid);
    if (!st) return 0;
    st->tx_acked += len;
    const bool was_full = st->tx_total - (st->tx_acked - len) >= c->eng->cfg.stream_send_queue_bytes;
    while (!st->tx.empty() && st->tx_base + st->tx.front().size() <= st->tx_acked) {
      st->tx_base += st->tx.front().size();
      st->tx.pop_front();
    }
    // Only a writer waiting on a full queue cares.
    if (was_full && st->tx_total - st->tx_acked < c->eng->cfg.stream_send_queue_bytes) st->cv.notify_all();
    return 0;
  }

  // A stream's receive window starts at the announced size; a bulk reply on a long path would
  // take several round trips of doubling to reach the window it needs.
  static void open_stream_window(ngtcp2_conn* conn, std::int64_t sid, std::uint64_t announced,
                                 const Transport_config& cfg) {
    if (cfg.max_stream_window > announced)
      (void)ngtcp2_conn_extend_max_stream_offset(conn, sid, cfg.max_stream_window - announced);
  }

  static int on_stream_open(ngtcp2_conn* conn, std::int64_t sid, void* ud) {
    auto* c = cs(ud);
    const auto& cfg = c->eng->cfg;
    open_stream_window(conn, sid,
                       ngtcp2_is_bidi_stream(sid) ? cfg.initial_max_stream_data_bidi_remote
                                                  : cfg.initial_max_stream_data_uni,
                       cfg);
    auto st = std::make_shared<Stream_state>();
    st->id = sid;
    c->streams[sid] = st;
    if (ngtcp2_is_bidi_stream(sid)) {
      c->in_bidi.push_back(st);
      c->bidi_cv.notify_one();
    } else {
      c->in_uni.push_back(st);
      c->cv.notify_all();
    }
    return 0;
  }

  static int on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t sid, std::uint64_t code, void* ud,
                             void*) {
    auto* c = cs(ud);
    // The transport never raises the peer's stream limit by itself: each closed stream of the
    // peer's makes room for one more, or a long-lived link stops at its first 128 requests.
    if (!ngtcp2_conn_is_local_stream(conn, sid)) {
      if (ngtcp2_is_bidi_stream(sid)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    if (auto it = c->streams.find(sid); it != c->streams.end()) {
      // Held here: the map's may be the last reference.
      const std::shared_ptr<Stream_state> st = it->second;
      st->closed = true;
      if (!st->fin_rcvd && !st->reset_code) st->reset_code = code;
      c->streams.erase(it);
      st->cv.notify_all();
    }
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
    auto* c = cs(ud);
    if (auto st = c->stream(sid)) {
      st->reset_code = code;
      st->cv.notify_all();
    }
    return 0;
  }

  static int on_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    auto* c = cs(ud);
    if (auto st = c->stream(sid)) {
      st->write_shut = true;
      st->cv.notify_all();
    }
    return 0;
  }

  static int on_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    cs(ud)->cv.notify_all();
    return 0;
  }

  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
    auto* c = cs(ud);
    if (c->held) return 0;
    if (c->dg_in.size() >= max_datagrams_queued) c->dg_in.pop_front();
    c->dg_in.emplace_back(reinterpret_cast<const char*>(data), len);
    c->dg_cv.notify_all();
    return 0;
  }

  static int on_handshake_completed(ngtcp2_conn* conn, void* ud) {
    auto* c = cs(ud);
    const auto& cfg = c->eng->cfg;
    if (!c->held && cfg.max_window > cfg.initial_max_data)
      ngtcp2_conn_extend_max_offset(conn, cfg.max_window - cfg.initial_max_data);
    if (!c->pinned_der.empty()) {
      X509* peer = SSL_get0_peer_certificate(c->ssl);
      std::string der;
      if (peer) {
        const int n = i2d_X509(peer, nullptr);
        if (n > 0) {
          der.resize(std::size_t(n));
          auto* p = reinterpret_cast<unsigned char*>(der.data());
          i2d_X509(peer, &p);
        }
      }
      if (der != c->pinned_der) {
        c->closed = Close_info{"TLS", 0, "the node's certificate is not the pinned certificate"};
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    c->established = true;
    if (c->eng->server) c->eng->to_hand.push_back(c->eng->find_shared(c));
    c->eng->cv.notify_all();
    return 0;
  }

  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    if (RAND_bytes(dest, static_cast<int>(len)) != 1) std::memset(dest, 0, len);
  }

  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, ngtcp2_stateless_reset_token* token, std::size_t cidlen,
                        void* ud) {
    auto* c = cs(ud);
    if (RAND_bytes(cid->data, static_cast<int>(cidlen)) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token->data, c->eng->secret.data(), c->eng->secret.size(),
                                                     cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    const auto key = cid_key(cid->data, cid->datalen);
    if (c->eng->server) {
      if (auto self = c->eng->find_shared(c)) c->eng->by_cid[key] = self;
    }
    c->cids.push_back(key);
    return 0;
  }

  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* c = cs(ud);
    const auto key = cid_key(cid->data, cid->datalen);
    c->eng->by_cid.erase(key);
    std::erase(c->cids, key);
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return cs(ref->user_data)->conn; }

  std::shared_ptr<Conn_state> find_shared(Conn_state* c) {
    for (auto& p : conns)
      if (p.get() == c) return p;
    return nullptr;
  }

  ngtcp2_callbacks callbacks() const {
    ngtcp2_callbacks cb{};
    if (server) cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data2 = ngtcp2_crypto_get_path_challenge_data2_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id2 = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.stream_stop_sending = on_stop_sending;
    cb.extend_max_local_streams_bidi = on_extend_streams;
    cb.extend_max_local_streams_uni = on_extend_streams;
    cb.recv_datagram = on_recv_datagram;
    cb.handshake_completed = on_handshake_completed;
    return cb;
  }

  ngtcp2_settings settings() {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = stamp();
    s.max_tx_udp_payload_size = cfg.max_tx_udp_payload_size;
    // On a lossy path BBR keeps its rate where loss-driven control collapses (a 100 MB read at
    // 50 ms and 1 % loss: several MB/s against well under one); on loopback they are alike.
    s.cc_algo = NGTCP2_CC_ALGO_BBR;
    s.max_window = cfg.max_window;
    s.max_stream_window = cfg.max_stream_window;
    return s;
  }

  ngtcp2_transport_params params() const {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.max_idle_timeout = cfg.max_idle_timeout_ms * NGTCP2_MILLISECONDS;
    p.max_udp_payload_size = cfg.max_udp_payload_size;
    p.initial_max_data = cfg.initial_max_data;
    p.initial_max_stream_data_bidi_local = cfg.initial_max_stream_data_bidi_local;
    p.initial_max_stream_data_bidi_remote = cfg.initial_max_stream_data_bidi_remote;
    p.initial_max_stream_data_uni = cfg.initial_max_stream_data_uni;
    p.initial_max_streams_bidi = cfg.initial_max_streams_bidi;
    p.initial_max_streams_uni = cfg.initial_max_streams_uni;
    p.ack_delay_exponent = cfg.ack_delay_exponent;
    p.disable_active_migration = cfg.disable_active_migration ? 1 : 0;
    p.active_connection_id_limit = cfg.active_connection_id_limit;
    p.max_datagram_frame_size = cfg.max_datagram_frame_size;
    return p;
  }

  // ---- packets ----

  void send_packet(const std::uint8_t* data, std::size_t len, const ngtcp2_addr& to) {
    for (;;) {
      const ssize_t n = ::sendto(udp.get(), data, len, 0, to.addr, to.addrlen);
      if (n < 0 && errno == EINTR) continue;
      // A full socket buffer loses the packet, which loss recovery sends again.
      return;
    }
  }

  // Packets of seg bytes each (the last may be shorter) in one system call when the kernel
  // segments them; else one by one.
  void send_packets(const std::uint8_t* data, std::size_t len, std::size_t seg, const ngtcp2_addr& to) {
    if (seg == 0 || seg >= len || !gso) {
      for (std::size_t off = 0; off < len; off += (seg ? seg : len))
        send_packet(data + off, std::min(len - off, seg ? seg : len), to);
      return;
    }
    iovec iov{const_cast<std::uint8_t*>(data), len};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> ctrl{};
    msghdr mh{};
    mh.msg_name = to.addr;
    mh.msg_namelen = to.addrlen;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl.data();
    mh.msg_controllen = ctrl.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    for (;;) {
      if (::sendmsg(udp.get(), &mh, 0) >= 0) return;
      if (errno == EINTR) continue;
      // A device or kernel without segmentation offload refuses the option: send them singly
      // from now on. A full buffer loses the packets, as above.
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        gso = false;
        send_packets(data, len, seg, to);
      }
      return;
    }
  }

  void mark_dead(Conn_state& c, Close_info info) {
    if (c.dead) return;
    c.dead = true;
    if (!c.closed) c.closed = std::move(info);
    const auto pto = c.conn ? ngtcp2_conn_get_pto(c.conn) : 0;
    c.drain_until = now_ts() + 3 * pto;
    cv.notify_all();
    c.cv.notify_all();
    c.bidi_cv.notify_all();
    c.dg_cv.notify_all();
    for (auto& [id, st] : c.streams) st->cv.notify_all();
  }

  void close_with(Conn_state& c, ngtcp2_ccerr& ccerr, Close_info info) {
    if (c.dead) return;
    std::array<std::uint8_t, max_packet> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto n =
        ngtcp2_conn_write_connection_close(c.conn, &ps.path, nullptr, buf.data(), buf.size(), &ccerr, stamp());
    if (n > 0) {
      c.close_pkt.assign(buf.begin(), buf.begin() + n);
      send_packet(buf.data(), std::size_t(n), ps.path.remote);
    }
    mark_dead(c, std::move(info));
  }

  void fail_lib(Conn_state& c, int err, std::string kind) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    if (err == NGTCP2_ERR_CRYPTO) ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
    else ngtcp2_ccerr_set_liberr(&ccerr, err, nullptr, 0);
    std::string reason = ngtcp2_strerror(err);
    if (err == NGTCP2_ERR_CRYPTO && c.ssl) {
      const long v = SSL_get_verify_result(c.ssl);
      if (v != X509_V_OK) reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
    }
    close_with(c, ccerr, Close_info{std::move(kind), 0, std::move(reason)});
  }

  void peer_closed(Conn_state& c) {
    const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(c.conn);
    Close_info info{"transport", 0, {}};
    if (e) {
      info.code = e->error_code;
      if (e->type == NGTCP2_CCERR_TYPE_APPLICATION) info.kind = "application";
      if (e->reason && e->reasonlen) info.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
    }
    mark_dead(c, std::move(info));
  }

  // Writes exactly one packet (or nothing): datagrams first, then the streams that have bytes
  // to send, coalesced into the packet while it has room.
  static ngtcp2_ssize write_one(ngtcp2_conn* conn, ngtcp2_path* path, ngtcp2_pkt_info* pi, std::uint8_t* dest,
                                std::size_t destlen, ngtcp2_tstamp ts, void* ud) {
    auto& c = *cs(ud);
    auto& cand = c.eng->cand;
    auto& ci = c.eng->cand_next;
    bool fresh = true;  // no frame of this packet written yet
    // A packet is begun with new stream data only while the loss bound leaves room for it.
    bool room = true;
    if (ci < cand.size() && c.loss_bound.bound() != Loss_bound::none) {
      ngtcp2_conn_info info{};
      ngtcp2_conn_get_conn_info(conn, &info);
      room = c.loss_bound.allows(info.bytes_in_flight, ts);
      // Held back by the rate rather than by what is in flight: no acknowledgement need come to
      // send it, so the I/O thread wakes for it.
      if (!room && c.loss_bound.ready_at() > ts) c.pace_wait = c.loss_bound.ready_at();
    }
    bool carried = false;  // new stream data went into this packet
    for (;;) {
      if (fresh && !c.dg_out.empty()) {
        auto& d = c.dg_out.front();
        ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(d.data()), d.size()};
        int accepted = 0;
        const auto nwrite = ngtcp2_conn_writev_datagram(conn, path, pi, dest, destlen, &accepted,
                                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
        if (nwrite < 0) {
          if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
            c.dg_out.pop_front();
            continue;
          }
          return nwrite;
        }
        // Every queued datagram fits an empty packet (send_datagram's bound): one left out of this
        // packet lost to its acknowledgements or to the congestion window, and goes first in the
        // next.
        if (accepted) c.dg_out.pop_front();
        return nwrite;
      }
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      ngtcp2_vec v{nullptr, 0};
      std::int64_t sid = -1;
      Stream_state* s = nullptr;
      bool with_fin = false;
      if (ci < cand.size() && (room || !fresh)) {
        s = cand[ci].get();
        sid = s->id;
        v = s->next_vec();
        if (s->fin_queued && s->tx_sent + v.len == s->tx_total) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          with_fin = true;
        }
      }
      ngtcp2_ssize ndatalen = -1;
      const auto nwrite = ngtcp2_conn_writev_stream(conn, path, pi, dest, destlen, &ndatalen, flags, sid,
                                                    sid >= 0 ? &v : nullptr, sid >= 0 ? 1 : 0, ts);
      if (nwrite < 0) {
        switch (nwrite) {
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            ++ci;
            continue;
          case NGTCP2_ERR_WRITE_MORE:
            fresh = false;
            carried = carried || ndatalen > 0;
            advance(s, ndatalen, with_fin, ci);
            continue;
          default:
            return nwrite;
        }
      }
      if (s && ndatalen >= 0) advance(s, ndatalen, with_fin, ci);
      if (nwrite > 0 && (carried || ndatalen > 0)) c.loss_bound.spent(std::uint64_t(nwrite));
      return nwrite;
    }
  }

  // Everything the connection has to send now, within its pacing budget, in segmented sends of
  // equal-sized packets.
  void write_conn(Conn_state& c, int rounds = send_rounds) {
    if (c.dead || !c.conn) return;
    c.pace_wait = 0;
    // Held here: a stream may close while its last bytes are written.
    cand.clear();
    for (auto& [id, st] : c.streams)
      if (st->wants_send()) cand.push_back(st);
    cand_next = 0;
    const std::size_t payload = std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size2(c.conn), 1);
    const std::size_t seg_count = std::clamp<std::size_t>(send_batch_bytes / payload, 1, send_batch_segments);
    const std::size_t buflen = std::max(seg_count * payload, std::size_t(ngtcp2_conn_get_max_tx_udp_payload_size2(c.conn)));
    c.send_more = true;
    for (int round = 0; round < rounds; ++round) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      std::size_t gsolen = 0;
      const ngtcp2_ssize n = ngtcp2_conn_write_aggregate_pkt(c.conn, &ps.path, &pi, txbuf.data(), buflen, &gsolen,
                                                             write_one, stamp());
      if (n < 0) {
        cand.clear();
        fail_lib(c, static_cast<int>(n), "transport");
        return;
      }
      if (n == 0) {
        c.send_more = false;
        break;
      }
      send_packets(txbuf.data(), std::size_t(n), gsolen, ps.path.remote);
    }
    cand.clear();
    ngtcp2_conn_info info{};
    ngtcp2_conn_get_conn_info(c.conn, &info);
    c.loss_bound.observe({stamp(), info.bytes_sent, info.bytes_lost, info.pkt_lost, info.bytes_in_flight,
                          info.smoothed_rtt, info.min_rtt});
  }

  static void advance(Stream_state* s, ngtcp2_ssize ndatalen, bool with_fin, std::size_t& ci) {
    if (!s || ndatalen < 0) return;
    s->tx_sent += std::uint64_t(ndatalen);
    if (with_fin && s->tx_sent == s->tx_total) s->fin_sent = true;
    if (!s->wants_send()) ++ci;
  }

  // After a caller changed a connection: send what is due, and wake the I/O thread when a
  // timer it does not know of falls before its sleep ends.
  void flush(Conn_state& c, int rounds = send_rounds) {
    write_conn(c, rounds);
    if (c.dead || !c.conn) return;
    if (c.send_more || ngtcp2_conn_get_expiry(c.conn) < sleep_until || (c.pace_wait && c.pace_wait < sleep_until)) {
      const std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    }
  }

  void kick() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // A newcomer beyond the bound drops the oldest connection still in its TLS handshake: a flood
  // of them costs each one its time, never the listener its memory.
  void bound_handshakes() {
    std::size_t n = 0;
    Conn_state* oldest = nullptr;
    for (const auto& c : conns) {
      if (c->dead || c->established) continue;
      if (!oldest) oldest = c.get();
      ++n;
    }
    if (oldest && n >= admission->max_handshaking) mark_dead(*oldest, Close_info{"transport", 0, "handshake dropped"});
  }

  std::shared_ptr<Conn_state> accept_initial(const std::uint8_t* data, std::size_t len, const Udp_addr& from) {
    if (stopping) return nullptr;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
    if (admission) bound_handshakes();
    auto c = std::make_shared<Conn_state>();
    c->eng = this;
    c->remote = from;
    ngtcp2_cid scid;
    scid.datalen = cid_length;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local.ss), local.len},
                     {reinterpret_cast<sockaddr*>(&c->remote.ss), c->remote.len},
                     nullptr};
    auto p = params();
    p.original_dcid = hd.dcid;
    p.original_dcid_present = 1;
    auto s = settings();
    s.token = hd.token;
    s.tokenlen = hd.tokenlen;
    if (admission) {
      c->held = true;
      p.initial_max_data = admission->max_data;
      p.initial_max_streams_bidi = admission->max_streams_bidi;
      p.initial_max_streams_uni = 0;
      s.handshake_timeout = static_cast<ngtcp2_duration>(admission->handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    }
    const auto cb = callbacks();
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, c.get()) != 0)
      return nullptr;
    c->ssl = SSL_new(ctx.get());
    if (!c->ssl || ngtcp2_crypto_ossl_ctx_new(&c->octx, c->ssl) != 0) return nullptr;
    c->ref.get_conn = get_conn;
    c->ref.user_data = c.get();
    SSL_set_app_data(c->ssl, &c->ref);
    SSL_set_accept_state(c->ssl);
    if (ngtcp2_crypto_ossl_configure_server_session(c->ssl) != 0) return nullptr;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->octx);
    conns.push_back(c);
    for (const auto& k : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
      by_cid[k] = c;
      c->cids.push_back(k);
    }
    return c;
  }

  // The connection the packet was for, when one took it.
  Conn_state* on_packet(const std::uint8_t* data, std::size_t len, const Udp_addr& from, ngtcp2_tstamp arrived) {
    std::shared_ptr<Conn_state> c;
    if (server) {
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_length) != 0) return nullptr;
      if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) c = it->second;
      else c = accept_initial(data, len, from);
    } else if (!conns.empty()) {
      c = conns.front();
    }
    if (!c) return nullptr;
    if (c->dead) {
      // Closing: the peer did not see our close yet.
      if (!c->close_pkt.empty()) {
        ngtcp2_addr to{reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&from.ss)), from.len};
        send_packet(c->close_pkt.data(), c->close_pkt.size(), to);
      }
      return nullptr;
    }
    Udp_addr peer = from;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local.ss), local.len},
                     {reinterpret_cast<sockaddr*>(&peer.ss), peer.len},
                     nullptr};
    ngtcp2_pkt_info pi{};
    // The transport takes its times in order: a packet that came before the last call into it
    // counts as arrived then.
    ts_floor = std::max(ts_floor, arrived);
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, ts_floor);
    if (rv == 0) return c.get();
    if (rv == NGTCP2_ERR_DRAINING) {
      peer_closed(*c);
    } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
      mark_dead(*c, Close_info{"transport", 0, ngtcp2_strerror(rv)});
    } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && c->closed) {
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
      close_with(*c, ccerr, *c->closed);
    } else {
      fail_lib(*c, rv, rv == NGTCP2_ERR_CRYPTO ? "TLS" : "transport");
    }
    return nullptr;
  }

  // When a packet reached the socket, on the transport's clock: the kernel's stamp, taken back
  // from its wall clock. Acknowledgements read late (the I/O thread waits for the lock, or for the
  // processor on a busy machine) then still give the round trips and delivery rates of the path,
  // not of the thread: stamped when read, a burst of late acknowledgements looks like a path
  // that delivered them all at once, which the congestion controller takes for bandwidth.
  static ngtcp2_tstamp arrival_ts(const msghdr& mh, ngtcp2_tstamp now) {
    for (const cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&mh), const_cast<cmsghdr*>(cm))) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec got{};
      std::memcpy(&got, CMSG_DATA(cm), sizeof got);
      timespec wall{};
      if (::clock_gettime(CLOCK_REALTIME, &wall) != 0) return now;
      const std::int64_t age = (std::int64_t(wall.tv_sec) - got.tv_sec) * 1'000'000'000LL + (wall.tv_nsec - got.tv_nsec);
      // A wall clock that was set meanwhile gives no age worth believing.
      if (age <= 0 || age > std::int64_t(max_arrival_age) || ngtcp2_tstamp(age) > now) return now;
      return now - ngtcp2_tstamp(age);
    }
    return now;
  }

  void read_socket(std::unique_lock<std::mutex>& lk) {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))> ctrl{};
    for (int i = 0; i < recv_batch; ++i) {
      Udp_addr from;
      iovec iov{rxbuf.data(), rxbuf.size()};
      msghdr mh{};
      mh.msg_name = &from.ss;
      mh.msg_namelen = sizeof from.ss;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctrl.data();
      mh.msg_controllen = ctrl.size();
      // The receive itself needs no lock: readers take their bytes meanwhile.
      lk.unlock();
      const ssize_t n = ::recvmsg(udp.get(), &mh, 0);
      lk.lock();
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      from.len = mh.msg_namelen;
      // Coalesced packets arrive back to back, each of the segment size but the last.
      std::size_t seg = std::size_t(n);
      for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(cm), sizeof g);
          if (g > 0) seg = std::size_t(g);
        }
      }
      const ngtcp2_tstamp arrived = arrival_ts(mh, now_ts());
      Conn_state* took = nullptr;
      for (std::size_t off = 0; off < std::size_t(n); off += seg)
        if (auto* c = on_packet(rxbuf.data() + off, std::min(seg, std::size_t(n) - off), from, arrived)) took = c;
      // What the packets call for (their acknowledgement, the data a sender's window now lets
      // go) leaves before the next receive, not once the whole backlog is read. A thread that
      // woke late to a full socket answered thousands of packets with one acknowledgement: the
      // sender saw a handful of rate samples per round, too few to tell its rate had stopped
      // growing, and kept raising it to twice what the path carried while the path dropped four
      // packets in ten.
      if (took) write_conn(*took, 1);
    }
  }

  void handle_timers() {
    const ngtcp2_tstamp ts = stamp();
    for (auto& c : conns) {
      if (c->dead || !c->conn) continue;
      if (ngtcp2_conn_get_expiry(c->conn) > ts) continue;
      const int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
      if (rv == 0) continue;
      if (rv == NGTCP2_ERR_IDLE_CLOSE) mark_dead(*c, Close_info{"idle timeout", 0, "idle timeout"});
      else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) mark_dead(*c, Close_info{"transport", 0, "handshake timeout"});
      else fail_lib(*c, rv, "transport");
    }
  }

  void reap_dead() {
    const ngtcp2_tstamp ts = now_ts();
    std::erase_if(conns, [&](const std::shared_ptr<Conn_state>& c) {
      if (!c->dead || ts < c->drain_until) return false;
      for (const auto& k : c->cids) {
        auto it = by_cid.find(k);
        if (it != by_cid.end() && it->second == c) by_cid.erase(it);
      }
      return true;
    });
  }

  ngtcp2_tstamp next_expiry() const {
    ngtcp2_tstamp t = UINT64_MAX;
    for (const auto& c : conns) {
      if (c->send_more && !c->dead) return 0;
      if (c->dead) t = std::min(t, c->drain_until);
      else if (c->conn) t = std::min(t, ngtcp2_conn_get_expiry(c->conn));
      if (!c->dead && c->pace_wait) t = std::min(t, c->pace_wait);
    }
    return t;
  }

  void run_io(std::stop_token) {
    // Pacing asks for waits of tens of microseconds: the default slack would stretch each one.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lk(mu);
    for (;;) {
      if (stopping && conns.empty()) break;
      if (stopping) {
        // Closes were sent; nothing waits on a drain that no one will read.
        for (auto& c : conns) c->drain_until = 0;
        reap_dead();
        break;
      }
      sleep_until = next_expiry();
      const ngtcp2_tstamp now = now_ts();
      timespec tmo{};
      timespec* ptmo = nullptr;
      if (sleep_until != UINT64_MAX) {
        const std::uint64_t d = sleep_until > now ? sleep_until - now : 0;
        tmo.tv_sec = static_cast<time_t>(d / 1'000'000'000ULL);
        tmo.tv_nsec = static_cast<long>(d % 1'000'000'000ULL);
        ptmo = &tmo;
      }
      pollfd fds[2] = {{udp.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      lk.unlock();
      (void)::ppoll(fds, 2, ptmo, nullptr);
      if (fds[1].revents & POLLIN) {
        std::uint64_t v = 0;
        (void)!::read(wake.get(), &v, sizeof v);
      }
      lk.lock();
      sleep_until = 0;
      if (fds[0].revents & POLLIN) read_socket(lk);
      handle_timers();
      for (auto& c : conns) write_conn(*c);
      reap_dead();
      if (!to_hand.empty()) {
        auto ready = std::move(to_hand);
        to_hand.clear();
        lk.unlock();
        for (auto& c : ready) spawn_handler(c);
        lk.lock();
      }
    }
  }

  void spawn_handler(const std::shared_ptr<Conn_state>& c) {
    std::lock_guard hl(handlers_mu);
    handlers.remove_if([](const Handler_thread& h) { return h.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    Connection conn = make_conn(shared_from_this(), c);
    handlers.push_back(Handler_thread{std::jthread([h = handler, conn, done]() mutable {
                                        try {
                                          if (h) h(conn);
                                        } catch (...) {
                                          // One failing connection never takes the listener down.
                                        }
                                        // A handler that returns leaves nothing to serve.
                                        if (conn.is_open()) conn.close(0, "");
                                        done->store(true);
                                      }),
                                      done});
  }

  void stop() {
    if (stop_once.exchange(true)) return;
    {
      std::lock_guard lk(mu);
      stopping = true;
      for (auto& c : conns) {
        if (c->dead) continue;
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        ngtcp2_ccerr_set_application_error(&ccerr, 0, nullptr, 0);
        close_with(*c, ccerr, Close_info{"local", 0, "stopped"});
      }
      cv.notify_all();
    }
    kick();
    if (io.joinable()) io.join();
    std::list<Handler_thread> hs;
    {
      std::lock_guard hl(handlers_mu);
      hs.swap(handlers);
    }
    hs.clear();
  }

  // Queues head then body (taken over, not copied), and the end of the stream when last: in one
  // pass, so that a short message and its end leave in one packet.
  static void queue(Stream& out, std::string_view head, std::string&& body, bool last, const Deadline& deadline) {
    if (!out.st_) throw Transport_error("transport", "no stream");
    auto& eng = *out.eng_;
    std::unique_lock lk(eng.mu);
    auto& s = *out.st_;
    auto& c = *out.conn_;
    const auto bound = eng.cfg.stream_send_queue_bytes;
    wait(s.cv, lk, deadline, [&] { return s.tx_total - s.tx_acked < bound || s.write_shut || s.closed || c.dead; });
    if (c.dead) throw_closed(c);
    if (s.write_shut || s.closed || s.fin_queued) throw Transport_error("stream", "stream closed for writing");
    if (head.empty() && body.empty() && !last) return;
    if (!head.empty()) {
      s.tx.emplace_back(head);
      s.tx_total += head.size();
    }
    if (!body.empty()) {
      s.tx_total += body.size();
      s.tx.push_back(std::move(body));
    }
    if (last) s.fin_queued = true;
    eng.flush(c, writer_send_rounds);
  }

  static Stream make_stream(std::shared_ptr<Engine> e, std::shared_ptr<Conn_state> c,
                            std::shared_ptr<Stream_state> s) {
    Stream out;
    out.eng_ = std::move(e);
    out.conn_ = std::move(c);
    out.st_ = std::move(s);
    return out;
  }

  static Connection make_conn(std::shared_ptr<Engine> e, std::shared_ptr<Conn_state> c) {
    Connection out;
    out.eng_ = std::move(e);
    out.conn_ = std::move(c);
    return out;
  }

  static Stream open_stream(const std::shared_ptr<Engine>& eng, const std::shared_ptr<Conn_state>& conn, bool bidi,
                            const Deadline& deadline) {
    std::unique_lock lk(eng->mu);
    auto& c = *conn;
    std::int64_t sid = -1;
    eng->wait(c.cv, lk, deadline, [&] {
      if (c.dead || !c.conn) return true;
      const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn, &sid, nullptr)
                          : ngtcp2_conn_open_uni_stream(c.conn, &sid, nullptr);
      return rv == 0;
    });
    if (c.dead || sid < 0) throw_closed(c);
    if (bidi) open_stream_window(c.conn, sid, eng->cfg.initial_max_stream_data_bidi_local, eng->cfg);
    auto st = std::make_shared<Stream_state>();
    st->id = sid;
    c.streams[sid] = st;
    return make_stream(eng, conn, st);
  }

  template <class Pred>
  static void wait(std::condition_variable& on, std::unique_lock<std::mutex>& lk, const Deadline& dl, Pred pred) {
    if (dl) {
      if (!on.wait_until(lk, *dl, pred)) throw Timed_out();
    } else {
      on.wait(lk, pred);
    }
  }

  [[noreturn]] static void throw_closed(const Conn_state& c) {
    if (c.closed) throw Transport_error(c.closed->kind, c.closed->reason.empty() ? "closed" : c.closed->reason);
    throw Transport_error("transport", "closed");
  }

  bool start_io(int fd, const Udp_addr& bound) {
    udp.reset(fd);
    local = bound;
    wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return false;
    const int sz = static_cast<int>(cfg.socket_buffer_bytes);
    size_socket_buffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, sz);
    size_socket_buffer(fd, SO_SNDBUF, SO_SNDBUFFORCE, sz);
    const int one = 1;
    (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    io = std::jthread([self = this](std::stop_token st) { self->run_io(st); });
    return true;
  }
};

}  // namespace detail

using detail::Engine;

// ---- Stream ----

std::int64_t Stream::id() const { return st_ ? st_->id : -1; }

std::size_t Stream::read(char* buf, std::size_t n, Deadline deadline, std::size_t at_least) {
  if (!st_) throw Transport_error("transport", "no stream");
  std::unique_lock lk(eng_->mu);
  auto& s = *st_;
  auto& c = *conn_;
  const auto open_rx = [&] { return !s.fin_rcvd && !s.reset_code && !c.dead && !s.closed; };
  std::size_t got = 0;
  if (n > 0 && s.rx_pos < s.rx.size() && s.rx.size() - s.rx_pos < std::min({n, at_least, detail::read_wake_cap}) &&
      open_rx() && c.conn) {
    // Fewer bytes buffered than asked for (and few enough to copy under the lock): they start
    // buf, and the rest lands behind them.
    got = s.rx.size() - s.rx_pos;
    std::memcpy(buf, s.rx.data() + s.rx_pos, got);
    s.rx.clear();
    s.rx_pos = 0;
    ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, got);
    ngtcp2_conn_extend_max_offset(c.conn, got);
    eng_->flush(c);
  }
  if (n > got && s.rx_pos == s.rx.size() && open_rx()) {
    // Nothing buffered: the bytes land in buf as they arrive, and the reader wakes once.
    s.rx_dest = buf + got;
    s.rx_dest_cap = n - got;
    s.rx_dest_len = 0;
    s.rx_wake_at = std::clamp<std::size_t>(at_least > got ? at_least - got : 1, 1, n - got);
    auto ready = [&] {
      const bool r = s.rx_dest_len >= s.rx_wake_at || s.fin_rcvd || s.reset_code || c.dead || s.closed;
      s.rx_waiting = !r;
      return r;
    };
    bool timed_out = false;
    if (deadline) timed_out = !s.cv.wait_until(lk, *deadline, ready);
    else s.cv.wait(lk, ready);
    got += s.rx_dest_len;
    // buf is the caller's again: nothing may write to it from here on.
    s.rx_dest = nullptr;
    s.rx_dest_cap = 0;
    s.rx_dest_len = 0;
    s.rx_waiting = false;
    s.rx_wake_at = 1;
    // Bytes that arrived are read, even when the wait ran out.
    if (got > 0) return got;
    if (timed_out) throw Timed_out();
  }
  if (got > 0) return got;
  // Waking for every packet of a large read costs more than the read: wait for a good share of
  // it, but never for more than the peer may send before the window is opened again.
  s.rx_wake_at = std::clamp<std::size_t>(std::min(n, at_least), 1, detail::read_wake_cap);
  eng_->wait(s.cv, lk, deadline, [&] {
    const bool ready = s.rx.size() - s.rx_pos >= s.rx_wake_at || s.fin_rcvd || s.reset_code || c.dead || s.closed;
    s.rx_waiting = !ready;  // set each time before the reader sleeps again
    return ready;
  });
  s.rx_waiting = false;
  s.rx_wake_at = 1;
  if (s.rx_pos < s.rx.size()) {
    const std::size_t k = std::min(n, s.rx.size() - s.rx_pos);
    // A read that takes everything there takes the buffer itself and copies with the lock
    // released: a copy of megabytes under it would hold up the I/O thread, and with it the
    // acknowledgements and window updates the sender waits for.
    const bool take_all = k == s.rx.size() - s.rx_pos && k >= detail::read_wake_cap;
    std::string taken;
    std::size_t from = 0;
    if (take_all) {
      taken.swap(s.rx);
      from = s.rx_pos;
      s.rx_pos = 0;
    } else {
      std::memcpy(buf, s.rx.data() + s.rx_pos, k);
      s.rx_pos += k;
      if (s.rx_pos == s.rx.size()) {
        s.rx.clear();
        s.rx_pos = 0;
      } else if (s.rx_pos > 65536 && s.rx_pos * 2 > s.rx.size()) {
        s.rx.erase(0, s.rx_pos);
        s.rx_pos = 0;
      }
    }
    if (!c.dead && c.conn) {
      ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, k);
      ngtcp2_conn_extend_max_offset(c.conn, k);
      eng_->flush(c);
    }
    if (take_all) {
      lk.unlock();
      std::memcpy(buf, taken.data() + from, k);
      taken.clear();
      lk.lock();
      // Its room serves the next bytes, unless some arrived meanwhile.
      if (s.rx.empty() && s.rx.capacity() < taken.capacity()) s.rx.swap(taken);
    }
    return k;
  }
  if (s.fin_rcvd) return 0;
  if (s.reset_code) throw Transport_error("stream reset", std::format("stream reset with code {}", *s.reset_code));
  Engine::throw_closed(c);
}

void Stream::write(std::string_view data, Deadline deadline) { Engine::queue(*this, data, {}, false, deadline); }

void Stream::write(std::string_view head, std::string&& body, Deadline deadline) {
  Engine::queue(*this, head, std::move(body), false, deadline);
}

void Stream::write_last(std::string_view head, std::string&& body, Deadline deadline) {
  Engine::queue(*this, head, std::move(body), true, deadline);
}

bool Stream::at_end() const {
  if (!st_) return true;
  std::lock_guard lk(eng_->mu);
  return st_->fin_rcvd && st_->rx_pos == st_->rx.size();
}

void Stream::finish() {
  if (!st_) return;
  std::lock_guard lk(eng_->mu);
  if (st_->fin_queued || st_->write_shut) return;
  st_->fin_queued = true;
  eng_->flush(*conn_);
}

void Stream::reset(std::uint64_t code) {
  if (!st_) return;
  std::lock_guard lk(eng_->mu);
  auto& c = *conn_;
  if (!c.dead && c.conn && !st_->closed) (void)ngtcp2_conn_shutdown_stream(c.conn, 0, st_->id, code);
  st_->write_shut = true;
  if (!st_->fin_rcvd && !st_->reset_code) st_->reset_code = code;
  eng_->flush(c);
  st_->cv.notify_all();
}

// ---- Connection ----

Stream Connection::accept_bidi(Deadline deadline) {
  std::unique_lock lk(eng_->mu);
  auto& c = *conn_;
  eng_->wait(c.bidi_cv, lk, deadline, [&] { return !c.in_bidi.empty() || c.dead; });
  if (c.in_bidi.empty()) Engine::throw_closed(c);
  auto st = c.in_bidi.front();
  c.in_bidi.pop_front();
  return Engine::make_stream(eng_, conn_, st);
}

Stream Connection::accept_uni(Deadline deadline) {
  std::unique_lock lk(eng_->mu);
  auto& c = *conn_;
  eng_->wait(c.cv, lk, deadline, [&] { return !c.in_uni.empty() || c.dead; });
  if (c.in_uni.empty()) Engine::throw_closed(c);
  auto st = c.in_uni.front();
  c.in_uni.pop_front();
  return Engine::make_stream(eng_, conn_, st);
}

Stream Connection::open_bidi(Deadline deadline) { return Engine::open_stream(eng_, conn_, true, deadline); }
Stream Connection::open_uni(Deadline deadline) { return Engine::open_stream(eng_, conn_, false, deadline); }

std::string Connection::recv_datagram(Deadline deadline) {
  std::unique_lock lk(eng_->mu);
  auto& c = *conn_;
  eng_->wait(c.dg_cv, lk, deadline, [&] { return !c.dg_in.empty() || c.dead; });
  if (c.dg_in.empty()) Engine::throw_closed(c);
  std::string d = std::move(c.dg_in.front());
  c.dg_in.pop_front();
  return d;
}

namespace {

int varint_len(std::uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < 1073741824 ? 4 : 8; }

int max_datagram_locked(const detail::Conn_state& c) {
  if (c.dead || !c.conn || !c.established) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  // The frame bound the peer announced: type byte, length, payload.
  std::int64_t by_frame = std::int64_t(rp->max_datagram_frame_size) - 1 - varint_len(rp->max_datagram_frame_size);
  // And what fits in the smallest packet any path carries, with the longest connection id: the
  // bound stays the same while path MTU discovery raises the packet size, so a caller that asked
  // for it is never told one thing and then another.
  const std::int64_t by_packet = std::int64_t(detail::min_path_payload) - detail::datagram_overhead_fixed -
                                 std::int64_t(NGTCP2_MAX_CIDLEN);
  return static_cast<int>(std::max<std::int64_t>(0, std::min(by_frame, by_packet)));
}

}  // namespace

int Connection::max_datagram_payload() const {
  std::lock_guard lk(eng_->mu);
  return max_datagram_locked(*conn_);
}

bool Connection::send_datagram(std::string_view payload) {
  std::lock_guard lk(eng_->mu);
  auto& c = *conn_;
  const int m = max_datagram_locked(c);
  if (m <= 0 || payload.size() > std::size_t(m)) return false;
  if (c.dg_out.size() >= detail::max_datagrams_queued) c.dg_out.pop_front();
  c.dg_out.emplace_back(payload);
  eng_->flush(c);
  return true;
}

void Connection::close(std::uint64_t app_code, std::string_view reason) {
  if (!conn_) return;
  {
    std::lock_guard lk(eng_->mu);
    auto& c = *conn_;
    if (c.dead || !c.conn) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    eng_->close_with(c, ccerr, Close_info{"local", app_code, std::string(reason)});
  }
  eng_->kick();
}

void Connection::admit() {
  if (!conn_) return;
  std::lock_guard lk(eng_->mu);
  auto& c = *conn_;
  if (!c.held || c.dead || !c.conn || !eng_->admission) return;
  c.held = false;
  const auto& cfg = eng_->cfg;
  const auto& lim = *eng_->admission;
  if (cfg.max_window > lim.max_data) ngtcp2_conn_extend_max_offset(c.conn, cfg.max_window - lim.max_data);
  if (cfg.initial_max_streams_bidi > lim.max_streams_bidi)
    ngtcp2_conn_extend_max_streams_bidi(c.conn, cfg.initial_max_streams_bidi - lim.max_streams_bidi);
  ngtcp2_conn_extend_max_streams_uni(c.conn, cfg.initial_max_streams_uni);
  eng_->flush(c);
}

bool Connection::is_open() const {
  if (!conn_) return false;
  std::lock_guard lk(eng_->mu);
  return !conn_->dead;
}

std::optional<Close_info> Connection::close_info() const {
  if (!conn_) return std::nullopt;
  std::lock_guard lk(eng_->mu);
  return conn_->closed;
}

std::string Connection::peer_host() const { return conn_ ? conn_->remote.host_text() : std::string(); }

// ---- Server ----

namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::start(Server_options opts) {
  detail::init_crypto();
  auto eng = std::make_shared<Engine>();
  eng->server = true;
  eng->handler = std::move(opts.handler);
  eng->admission = opts.admission;
  ERR_clear_error();
  eng->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = eng->ctx.get();
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, detail::cipher_suites) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, opts.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, opts.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return std::unexpected("QUIC TLS server context error: " + detail::openssl_error_text());
  SSL_CTX_set_alpn_select_cb(ctx, detail::select_alpn, nullptr);
  if (RAND_bytes(eng->secret.data(), static_cast<int>(eng->secret.size())) != 1)
    return std::unexpected("QUIC TLS server context error: " + detail::openssl_error_text());

  const int fd = ::socket(opts.bind.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("QUIC UDP bind failed: " + errno_text());
  detail::Fd guard(fd);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&opts.bind.ss), opts.bind.len) != 0)
    return std::unexpected("QUIC UDP bind failed: " + errno_text());
  Udp_addr bound = opts.bind;
  bound.len = sizeof bound.ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.ss), &bound.len) != 0) bound = opts.bind;
  if (!eng->start_io(guard.release(), bound)) return std::unexpected("QUIC UDP bind failed: " + errno_text());
  std::unique_ptr<Server> s(new Server());
  s->eng_ = std::move(eng);
  s->port_ = bound.port();
  return s;
}

Server::~Server() { stop(); }

void Server::stop() {
  if (eng_) eng_->stop();
}

// ---- Client ----

void Client::prepare() {
  detail::init_crypto();
  std::uint8_t seed_probe[1];
  (void)RAND_bytes(seed_probe, sizeof seed_probe);
  detail::Ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  // Reading a certificate once loads the decoders of its key type, as a pinned one needs them.
  if (auto id = mox_generate_ed25519_cert("")) {
    BIO* bio = BIO_new_mem_buf(id->cert_pem.data(), static_cast<int>(id->cert_pem.size()));
    if (X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) X509_free(x);
    if (bio) BIO_free(bio);
  }
  ERR_clear_error();
}

std::expected<std::unique_ptr<Client>, std::string> Client::connect(const Client_options& opts) {
  detail::init_crypto();
  auto eng = std::make_shared<Engine>();
  eng->server = false;
  ERR_clear_error();
  eng->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = eng->ctx.get();
  bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, detail::cipher_suites) == 1;
  if (ok && opts.verify) {
    // The chain is checked against the given authorities only (a pinned certificate is the one
    // authority, and it must also be the very certificate the node presents, compared whole at the
    // end of the handshake). The host name is not checked against the certificate: a node's
    // generated certificate names "mox-node", not the host it is reached at, and the pin already
    // says which certificate is meant. The server name sent for a pin is "localhost".
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (opts.ca_file) ok = SSL_CTX_load_verify_locations(ctx, opts.ca_file->c_str(), nullptr) == 1;
    else ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
  } else if (ok) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (opts.ca_file && opts.ca_file_is_staged) ::unlink(opts.ca_file->c_str());
  if (!ok) return std::unexpected("QUIC TLS client context error: " + detail::openssl_error_text());

  const int fd = ::socket(opts.peer.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("QUIC connect IO error: " + errno_text());
  detail::Fd guard(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&opts.peer.ss), opts.peer.len) != 0)
    return std::unexpected("QUIC connect IO error: " + errno_text());
  Udp_addr bound;
  bound.len = sizeof bound.ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.ss), &bound.len) != 0)
    return std::unexpected("QUIC connect IO error: " + errno_text());

  auto c = std::make_shared<detail::Conn_state>();
  c->eng = eng.get();
  c->remote = opts.peer;
  if (opts.pinned_pem && opts.verify) {
    BIO* bio = BIO_new_mem_buf(opts.pinned_pem->data(), static_cast<int>(opts.pinned_pem->size()));
    X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!x) return std::unexpected("QUIC TLS client context error: " + detail::openssl_error_text());
    const int n = i2d_X509(x, nullptr);
    if (n > 0) {
      c->pinned_der.resize(std::size_t(n));
      auto* p = reinterpret_cast<unsigned char*>(c->pinned_der.data());
      i2d_X509(x, &p);
    }
    X509_free(x);
  }
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  dcid.datalen = detail::cid_length;
  scid.datalen = detail::cid_length;
  detail::random_bytes(dcid.data, dcid.datalen);
  detail::random_bytes(scid.data, scid.datalen);
  eng->local = bound;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&eng->local.ss), eng->local.len},
                   {reinterpret_cast<sockaddr*>(&c->remote.ss), c->remote.len},
                   nullptr};
  const auto cb = eng->callbacks();
  auto settings = eng->settings();
  auto params = eng->params();
  if (RAND_bytes(eng->secret.data(), static_cast<int>(eng->secret.size())) != 1 ||
      ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             c.get()) != 0)
    return std::unexpected(std::string("QUIC connect failed: cannot create the connection"));
  c->ssl = SSL_new(ctx);
  if (!c->ssl || ngtcp2_crypto_ossl_ctx_new(&c->octx, c->ssl) != 0)
    return std::unexpected("QUIC TLS client context error: " + detail::openssl_error_text());
  c->ref.get_conn = Engine::get_conn;
  c->ref.user_data = c.get();
  SSL_set_app_data(c->ssl, &c->ref);
  SSL_set_connect_state(c->ssl);
  const std::string protos = detail::alpn_wire();
  SSL_set_alpn_protos(c->ssl, reinterpret_cast<const unsigned char*>(protos.data()),
                      static_cast<unsigned>(protos.size()));
  if (opts.server_name) SSL_set_tlsext_host_name(c->ssl, opts.server_name->c_str());
  if (ngtcp2_crypto_ossl_configure_client_session(c->ssl) != 0)
    return std::unexpected("QUIC TLS client context error: " + detail::openssl_error_text());
  ngtcp2_conn_set_tls_native_handle(c->conn, c->octx);
  eng->conns.push_back(c);
  c->cids.push_back(detail::cid_key(scid.data, scid.datalen));

  std::unique_ptr<Client> client(new Client());
  client->eng_ = eng;
  client->conn_ = Engine::make_conn(eng, c);
  if (!eng->start_io(guard.release(), bound)) return std::unexpected("QUIC connect IO error: " + errno_text());
  {
    std::unique_lock lk(eng->mu);
    eng->write_conn(*c);
    eng->kick();
    auto done = [&] { return c->established || c->dead; };
    if (opts.timeout_s > 0) {
      const auto dl = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(opts.timeout_s));
      if (!eng->cv.wait_until(lk, dl, done)) {
        lk.unlock();
        client->shutdown();
        return std::unexpected(
            std::format("QUIC connect to {}:{} timed out ({:.2f}s)", opts.host_text, opts.peer.port(), opts.timeout_s));
      }
    } else {
      eng->cv.wait(lk, done);
    }
    if (!c->established) {
      const Close_info info = c->closed.value_or(Close_info{"transport", 0, ""});
      lk.unlock();
      client->shutdown();
      return std::unexpected(
          std::format("QUIC handshake failed ({}): {}", info.kind, info.reason.empty() ? "closed" : info.reason));
    }
  }
  return client;
}

Client::~Client() { shutdown(); }

void Client::shutdown() {
  if (eng_) eng_->stop();
}

}  // namespace Mox_quic
