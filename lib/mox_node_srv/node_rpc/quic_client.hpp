#pragma once
// The client end of node RPC over QUIC: a thread-safe link with a stream per request, the
// server's push stream and datagram keep-alives and probes; and the fast lane that moves a
// link reached another way onto such a link.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/node_rpc/messages.hpp"

namespace Node_rpc {

inline constexpr double quic_connect_timeout_s = 4.0;
inline constexpr double quic_keepalive_s = 15.0;
inline constexpr double quic_ping_deadline_s = 1.0;
inline constexpr std::string_view quic_keepalive_payload = "ka";
inline constexpr std::string_view msg_quic_closed_handshake = "QUIC connection closed during handshake";
inline constexpr int fast_lane_offer_timeout_ms = 1500;
inline constexpr double fast_lane_connect_timeout_s = 0.6;

struct Quic_conn_opts {
  bool verify = true;
  double timeout_s = quic_connect_timeout_s;
  std::function<void()> on_close;  // after the link is closed; its errors are ignored
  std::optional<std::string> endpoint;  // "quic://HOST:PORT" when not given
  std::optional<std::string> token;
  std::optional<std::string> ca_pem;
  std::optional<std::string> pinned_pem;
  std::optional<std::string> server_name;
  std::string host;
  int port = 0;
};

std::expected<Link_ptr, ConnectError> connect_quic_conn(Quic_conn_opts opts);

// Checking is on when asked, or when a CA or a pin is given; else on unless MOX_QUIC_INSECURE
// is exactly "1".
bool quic_verify_decision(std::optional<bool> verify, bool have_ca, bool have_pin);

// A client whose redial dials the same node again.
std::expected<std::unique_ptr<NodeClient>, ConnectError> connect_quic(std::optional<std::string> token,
                                                                       std::optional<std::string> ca_pem,
                                                                       std::optional<std::string> pinned_pem,
                                                                       std::optional<bool> verify,
                                                                       std::optional<std::string> server_name,
                                                                       const std::string& host, int port);

// A fast-lane reply: 0x6b, u16 port above 0, non-empty token and certificate PEM.
std::optional<QuicFastLaneOffer> decode_fast_lane_reply(std::string_view reply);

std::string ssh_host_of_target(std::string_view target);
bool host_is_udp_resolvable(std::string_view host);
// MOX_NO_QUIC is exactly "1": links stay where they were made.
bool quic_off_by_env();

// Asks the node behind the link for a QUIC listener and moves to it: the QUIC link keeps the
// link's endpoint text, and closing it closes the link beneath. Any failure keeps the link.
// offer: the request for it (fast_lane_request) when that went ahead of the node's greeting.
Link_ptr try_upgrade_to_quic(const std::string& host, Link_ptr link, std::optional<Sent_ahead> offer = std::nullopt);
std::string fast_lane_request();

}  // namespace Node_rpc
