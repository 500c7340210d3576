/*
 * Joins certificate staging, address parsing and framing to the transport's listener, client and
 * streams. Reading a frame takes the header, checks its length, then reads that many bytes;
 * writing uses one buffer or two, by size. Both start and connect_with_timeout may put PEM text on
 * disk, let the transport load it, and remove what was staged before they return, on failure as
 * well. Frame reads report trouble by exceptions, setup by std::expected.
 */
#include "mox_quic/mox_quic.hpp"

#include <unistd.h>

#include <stdexcept>

#include "mox_workspace/text_helpers.hpp"

namespace Mox_quic {

// One deadline serves all the reads. A read of 0 bytes means the stream ended, and bytes already
// gathered are lost with the exception. An n of 0 returns without touching the stream, which is
// how an empty frame's payload is read.
std::string read_exact(Stream& s, std::size_t n, Deadline deadline) {
  std::string out;
  if (n == 0) return out;
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const std::size_t k = s.read(out.data() + got, n - got, deadline, n - got);
    if (k == 0) throw End_of_stream();
    got += k;
  }
  return out;
}

std::string read_frame(Stream& s, std::int32_t max, Deadline deadline) {
  const std::string h = read_exact(s, frame_header_length, deadline);
  // Checked before the payload buffer is sized, so a bad header cannot cause a huge allocation.
  auto len = decode_frame_length(h, max);
  if (!len) throw std::invalid_argument(len.error());
  return read_exact(s, std::size_t(*len), deadline);
}

void write_frame(Stream& s, std::string_view payload) { s.write(encode_frame(payload)); }

namespace {

void queue_frame(Stream& s, std::string&& payload, bool last) {
  // Below this a copy costs less than a queued piece of its own.
  constexpr std::size_t copy_below = 16384;
  // 16383 bytes are copied behind the header into one write; 16384 go as a header plus the moved
  // payload.
  if (payload.size() < copy_below) {
    if (last) s.write_last(encode_frame(payload));
    else s.write(encode_frame(payload));
    return;
  }
  const std::string head = encode_frame_header(payload.size());
  if (last) s.write_last(head, std::move(payload));
  else s.write(head, std::move(payload));
}

}  // namespace

void write_owned_frame(Stream& s, std::string&& payload) { queue_frame(s, std::move(payload), false); }

void write_last_frame(Stream& s, std::string&& payload) { queue_frame(s, std::move(payload), true); }

bool send_typed_datagram(Connection& c, std::uint8_t type, std::string_view payload) {
  const int m = c.max_datagram_payload();
  // The type byte counts too: with m at 1200, a 1199-byte payload fits and a 1200-byte one does
  // not.
  if (m <= 0 || payload.size() + 1 > std::size_t(m)) return false;
  try {
    return c.send_datagram(encode_typed_datagram(type, payload));
  } catch (const Transport_error&) {
    return false;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

QuicServerHandle::~QuicServerHandle() { stop(); }

void QuicServerHandle::stop() {
  // A second caller returns at once, even while the first is still inside server_->stop().
  if (stopped_.exchange(true)) return;
  if (server_) server_->stop();
}

std::expected<std::unique_ptr<QuicServerHandle>, std::string> start(Listen_options opts) {
  auto bind = parse_bind_ip(opts.host, opts.port);
  if (!bind) return std::unexpected(bind.error());
  auto staged = ensure_server_certs(opts.cert_file, opts.key_file, opts.common_name);
  if (!staged) return std::unexpected(staged.error());
  Server_options so;
  so.bind = *bind;
  so.cert_file = staged->cert_file;
  so.key_file = staged->key_file;
  so.handler = std::move(opts.handler);
  so.admission = opts.admission;
  auto server = Server::start(std::move(so));
  // The server's TLS context has read the generated key and certificate: they leave the disk at
  // once, so that neither a private key nor a directory outlives a listener that is killed.
  staged->cleanup();
  // Tested only after the cleanup, so that a failed start removes its staged files too.
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<QuicServerHandle> h(new QuicServerHandle());
  h->port_ = (*server)->port();
  h->cert_pem_ = std::move(staged->cert_pem);
  h->server_ = std::move(*server);
  return h;
}

std::optional<std::string> tls_server_name(const Connect_options& o) {
  if (!blank(o.server_name)) return std::string(mox_workspace::trim(*o.server_name));
  const std::string h(mox_workspace::trim(o.host));
  // A pin overrides the host: "node-a" with a pin yields "localhost", a DNS name
  // mox_generate_ed25519_cert puts in its certificates.
  if (!blank(o.pinned_pem) || h.empty() || h == "127.0.0.1" || h == "::1" || h == "localhost")
    return std::string("localhost");
  if (is_ip_literal(h)) return std::nullopt;
  return h;
}

std::expected<std::unique_ptr<Client>, std::string> connect_with_timeout(const Connect_options& opts) {
  auto peer = resolve_udp_peer(opts.host, opts.port);
  if (!peer) return std::unexpected(peer.error());
  Client_options co;
  co.peer = *peer;
  co.verify = opts.verify;
  co.server_name = tls_server_name(opts);
  co.timeout_s = opts.timeout_s;
  co.host_text = opts.host;
  std::string staged_ca;
  // A pin wins over a CA file, and that over CA text.
  if (!blank(opts.pinned_pem)) {
    staged_ca = staged_name("mox-ca", ".pem");
    // A failed write may leave a partial file, hence the unlink.
    if (auto w = write_file_mode(staged_ca, *opts.pinned_pem, 0600); !w) {
      ::unlink(staged_ca.c_str());
      return std::unexpected("QUIC TLS client context error: " + w.error());
    }
    co.ca_file = staged_ca;
    co.ca_file_is_staged = true;
    co.pinned_pem = opts.pinned_pem;
  } else if (!blank(opts.ca_file)) {
    co.ca_file = opts.ca_file;
  } else if (!blank(opts.ca_pem)) {
    staged_ca = staged_name("mox-ca", ".pem");
    if (auto w = write_file_mode(staged_ca, *opts.ca_pem, 0600); !w) {
      ::unlink(staged_ca.c_str());
      return std::unexpected("QUIC TLS client context error: " + w.error());
    }
    co.ca_file = staged_ca;
    co.ca_file_is_staged = true;
  }
  auto client = Client::connect(co);
  // Runs whether or not the connect succeeded. staged_ca is empty when the caller's own CA file
  // was used, so that file is kept.
  if (!staged_ca.empty()) ::unlink(staged_ca.c_str());
  if (!client) return std::unexpected(client.error());
  return client;
}

}  // namespace Mox_quic
