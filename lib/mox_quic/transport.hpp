#pragma once
// QUIC connections and streams over ngtcp2: one I/O thread per endpoint drives the protocol;
// any thread may use a connection's streams and datagrams through the blocking calls below.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mox_quic/addr.hpp"

namespace Mox_quic {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// The connection or stream failed: closed by either side, reset, idle, or a TLS failure.
struct Transport_error : std::runtime_error {
  Transport_error(std::string kind, std::string reason)
      : std::runtime_error(kind + ": " + reason), kind(std::move(kind)), reason(std::move(reason)) {}
  std::string kind;
  std::string reason;
};
// The peer finished its sending side before the bytes asked for arrived.
struct End_of_stream : std::runtime_error {
  End_of_stream() : std::runtime_error("end of stream") {}
};
struct Timed_out : std::runtime_error {
  Timed_out() : std::runtime_error("timed out") {}
};

namespace detail {
struct Engine;
struct Conn_state;
struct Stream_state;
}  // namespace detail

class Stream {
 public:
  Stream() = default;
  std::int64_t id() const;
  bool valid() const { return static_cast<bool>(st_); }
  // Up to n bytes, waiting until at least at_least of them (bounded by a window's share) are
  // there; 0 once the peer has finished. Throws Transport_error (reset, closed) or Timed_out.
  std::size_t read(char* buf, std::size_t n, Deadline deadline = std::nullopt, std::size_t at_least = 1);
  // Queues all of data; waits while the stream's unsent bytes exceed its bound.
  void write(std::string_view data, Deadline deadline = std::nullopt);
  // The same for head followed by body, taking body's bytes over instead of copying them.
  void write(std::string_view head, std::string&& body, Deadline deadline = std::nullopt);
  // Writes and finishes in one step, so that a short last message and the end travel together.
  void write_last(std::string_view head, std::string&& body = {}, Deadline deadline = std::nullopt);
  // The peer has finished and every byte was read: a read would return 0 at once.
  bool at_end() const;
  void finish();
  // Abandons both directions with the code; errors are ignored.
  void reset(std::uint64_t code = 0);

 private:
  friend struct detail::Engine;
  std::shared_ptr<detail::Engine> eng_;
  std::shared_ptr<detail::Conn_state> conn_;
  std::shared_ptr<detail::Stream_state> st_;
};

struct Close_info {
  std::string kind;  // "application", "transport", "idle timeout", "TLS", "local"
  std::uint64_t code = 0;
  std::string reason;
};

class Connection {
 public:
  Connection() = default;
  bool valid() const { return static_cast<bool>(conn_); }
  // Waits for a stream the peer opened; Transport_error once the connection has ended.
  Stream accept_bidi(Deadline deadline = std::nullopt);
  Stream accept_uni(Deadline deadline = std::nullopt);
  Stream open_bidi(Deadline deadline = std::nullopt);
  Stream open_uni(Deadline deadline = std::nullopt);
  // The next datagram; Transport_error once the connection has ended.
  std::string recv_datagram(Deadline deadline = std::nullopt);
  // Queues one datagram; false when it cannot go (too large, closed).
  bool send_datagram(std::string_view payload);
  // The largest datagram payload the peer takes; 0 when it takes none.
  int max_datagram_payload() const;
  void close(std::uint64_t app_code, std::string_view reason);
  // Gives a connection its server held back (Server_options::admission) the windows and streams
  // of any other; nothing for one that was not held back.
  void admit();
  bool is_open() const;
  std::optional<Close_info> close_info() const;
  std::string peer_host() const;

 private:
  friend struct detail::Engine;
  std::shared_ptr<detail::Engine> eng_;
  std::shared_ptr<detail::Conn_state> conn_;
};

using Connection_handler = std::function<void(Connection)>;

// What a peer may take of a server before it has shown who it is (before its handler calls
// Connection::admit): a few KiB and a few seconds, not the windows of an admitted link.
struct Admission_limits {
  std::uint64_t max_data = 16'384;  // stream bytes, all streams together
  std::uint64_t max_streams_bidi = 1;  // and no unidirectional ones; datagrams are dropped
  std::chrono::milliseconds handshake_timeout{5'000};  // for the TLS handshake
  // TLS handshakes under way at once; a newcomer beyond them drops the oldest.
  std::size_t max_handshaking = 1'024;
};

struct Server_options {
  Udp_addr bind;
  std::string cert_file;
  std::string key_file;
  Connection_handler handler;  // runs on a thread of its own for every established connection
  std::optional<Admission_limits> admission;  // none: every connection has its windows at once
};

// A listener: its I/O thread, its connections and their handler threads.
class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> start(Server_options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int port() const { return port_; }
  // Closes every connection, ends the I/O thread and joins every handler; later calls do nothing.
  void stop();

 private:
  Server() = default;
  std::shared_ptr<detail::Engine> eng_;
  int port_ = 0;
};

struct Client_options {
  Udp_addr peer;
  std::optional<std::string> ca_file;
  bool ca_file_is_staged = false;  // removed as soon as the TLS context has read it
  std::optional<std::string> pinned_pem;  // trusted alone, compared whole with the peer's certificate
  bool verify = true;
  std::optional<std::string> server_name;
  double timeout_s = 5.0;
  std::string host_text;  // for messages
};

// One client connection with the I/O thread it owns.
class Client {
 public:
  static std::expected<std::unique_ptr<Client>, std::string> connect(const Client_options& opts);
  // The process-wide set-up a first connect would otherwise pay for: the crypto library's start,
  // its random generator, the client method and the certificate decoders. Any thread, any time;
  // a caller with time to wait (a slower link being set up) runs it then.
  static void prepare();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Connection& connection() { return conn_; }
  // Closes the connection (code 0) and ends the I/O thread; later calls do nothing.
  void shutdown();

 private:
  Client() = default;
  std::shared_ptr<detail::Engine> eng_;
  Connection conn_;
};

}  // namespace Mox_quic
