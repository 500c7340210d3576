#pragma once
// The program's layer over QUIC: listeners with staged certificates, client connections with a
// time-out, and the framing both ends use on streams and datagrams.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mox_quic/certs.hpp"
#include "mox_quic/config.hpp"
#include "mox_quic/frames.hpp"
#include "mox_quic/transport.hpp"

namespace Mox_quic {

// Throws End_of_stream when the stream ends first, Transport_error when it fails.
std::string read_exact(Stream& s, std::size_t n, Deadline deadline = std::nullopt);
// Throws std::invalid_argument "QUIC frame length out of bounds: %d" for a bad length.
std::string read_frame(Stream& s, std::int32_t max = max_frame_length, Deadline deadline = std::nullopt);
void write_frame(Stream& s, std::string_view payload);
void write_owned_frame(Stream& s, std::string&& payload);
// A std::string given up by the caller goes to the stream without being copied.
template <class S>
  requires std::same_as<S, std::string>
void write_frame(Stream& s, S&& payload) {
  write_owned_frame(s, std::move(payload));
}
// The frame and the end of the stream, in one packet when the frame is short.
void write_last_frame(Stream& s, std::string&& payload);

// False, without error, when the datagram does not fit or cannot be sent.
bool send_typed_datagram(Connection& c, std::uint8_t type, std::string_view payload);

struct Listen_options {
  std::string host = "0.0.0.0";
  int port = 0;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::string common_name = std::string(default_common_name);
  Connection_handler handler;
  std::optional<Admission_limits> admission;
};

// A running listener. Its I/O thread and connection handlers run apart from the caller; its
// staged certificate files exist exactly as long as it runs.
class QuicServerHandle {
 public:
  ~QuicServerHandle();
  QuicServerHandle(const QuicServerHandle&) = delete;
  QuicServerHandle& operator=(const QuicServerHandle&) = delete;
  int port() const { return port_; }
  const std::string& cert_pem() const { return cert_pem_; }
  // Any thread, any number of times: only the first call acts.
  void stop();

 private:
  friend std::expected<std::unique_ptr<QuicServerHandle>, std::string> start(Listen_options);
  QuicServerHandle() = default;
  int port_ = 0;
  std::string cert_pem_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> stopped_{false};
};

std::expected<std::unique_ptr<QuicServerHandle>, std::string> start(Listen_options opts);

struct Connect_options {
  std::string host;
  int port = 0;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_pem;  // staged as a file like a pin, when no CA file is given
  std::optional<std::string> pinned_pem;
  bool verify = true;
  std::optional<std::string> server_name;
  double timeout_s = 5.0;
};

// The server name a client sends: the given one; "localhost" for a pin or a loopback host; none
// for another IP literal; else the host.
std::optional<std::string> tls_server_name(const Connect_options& o);

std::expected<std::unique_ptr<Client>, std::string> connect_with_timeout(const Connect_options& opts);

}  // namespace Mox_quic
