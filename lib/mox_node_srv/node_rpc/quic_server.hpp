#pragma once
// Node RPC over QUIC: the listener of `serve --quic`, one served connection, and the fast-lane
// offer through which a link reached over TCP or SSH standard I/O moves to a QUIC listener.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mox_node_srv/node_rpc/dispatch.hpp"
#include "mox_node_srv/node_rpc/quic_admission.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_quic/mox_quic.hpp"

namespace Node_rpc {

// Bytes queued for a connection's push stream and not yet written; past this the push stream
// is given up (the connection and its requests go on).
inline constexpr std::int64_t push_backlog_limit = 8'388'608;
inline constexpr std::uint64_t quic_close_code = 1;
inline constexpr std::string_view msg_bad_preamble = "bad preamble";
inline constexpr std::string_view msg_unauthorized = "unauthorized";
inline constexpr std::string_view msg_server_shutting_down = "server shutting down";

// What the node's listeners let a QUIC peer take before it is admitted.
Mox_quic::Admission_limits quic_admission_limits();

// Serves one established connection until it ends; the caller closes it afterwards. The
// connection comes from a listener with quic_admission_limits() and waits among the others of
// admission until its token is checked.
void serve_quic_connection(const Link_config& cfg, HandoffRequest* handoff, std::string_view token,
                           Mox_quic::Connection conn, Quic_admission& admission);

struct Quic_listen_opts {
  std::string host = "127.0.0.1";
  int port = 4433;
  std::string token;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::function<void(int, const std::string&)> ready;  // (bound port, certificate PEM)
};

// Runs until stop is requested or the node is shut down.
std::expected<void, std::string> run_quic(std::stop_token stop, const Link_config& cfg, const Quic_listen_opts& opts);

// One per serving link (or multiplexer daemon): the first offer starts a listener on a port of
// its own with a fresh token and a generated certificate, later offers return the same; after
// stop every offer fails.
class Quic_fast_lane {
 public:
  Quic_fast_lane(Link_config cfg, HandoffRequest* handoff);
  ~Quic_fast_lane();
  Quic_fast_lane(const Quic_fast_lane&) = delete;
  Quic_fast_lane& operator=(const Quic_fast_lane&) = delete;
  std::expected<QuicFastLaneOffer, std::string> offer();
  void stop();

 private:
  Link_config cfg_;
  HandoffRequest* handoff_;
  std::mutex mu_;
  std::unique_ptr<Mox_quic::QuicServerHandle> listener_;
  std::shared_ptr<Quic_admission> admission_ = std::make_shared<Quic_admission>();
  std::string token_;
  std::atomic<bool> stopped_{false};
};

// The listener port of a fast-lane offer: MOX_QUIC_PORT when it is an integer, else 0.
int fast_lane_port_from_env();

}  // namespace Node_rpc
