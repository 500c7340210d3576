#pragma once
// Connectors: from an endpoint text to a connected node client.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mox_node_srv/node_rpc/client.hpp"

namespace Node_rpc {

namespace Connect_report {
struct Tcp {};
struct Quic {};
struct Ssh_cached { std::string remote_path; };
struct Ssh_system_path { std::string remote_path; };
struct Ssh_uploaded { std::string remote_path; std::int64_t bytes = 0; };
}  // namespace Connect_report
using ConnectReport = std::variant<Connect_report::Tcp, Connect_report::Quic, Connect_report::Ssh_cached,
                                   Connect_report::Ssh_system_path, Connect_report::Ssh_uploaded>;

using Connected = std::pair<std::unique_ptr<NodeClient>, ConnectReport>;

inline constexpr std::string_view msg_unexpected_provision_frame = "unexpected provision frame";

// A raw TCP socket link; calls may come from any thread.
std::expected<std::unique_ptr<NodeClient>, ConnectError> connect_tcp_fds(std::optional<std::string> token,
                                                                          const std::string& host, int port);

struct Endpoint_opts {
  std::optional<std::string> ssh_program;
  std::optional<std::string> node_bin;
  std::optional<std::string> token;
  std::optional<std::string> quic_ca_pem;
  std::optional<bool> quic_verify;
  bool no_quic = false;
  // Whether an SSH link moves to the QUIC fast lane when the node offers one. A command of a few
  // small requests does not: the lane's offer and handshake cost more round trips than it saves.
  bool lane = true;
  // Requests an SSH link without the lane sends with its hello, ahead of the node's greeting: the
  // connected client's first call of each takes the reply. A connect for one command saves the
  // round trip of waiting for the greeting before asking.
  std::vector<std::string> ahead;
};
std::expected<Connected, ConnectError> connect_endpoint_direct(const Endpoint_opts& opts, std::string_view endpoint);

// The endpoint as shown to the user: the TCP and QUIC forms lose their token and its "@".
std::string endpoint_without_token(std::string_view endpoint);

}  // namespace Node_rpc
