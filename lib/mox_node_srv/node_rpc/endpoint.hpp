#pragma once
// Node endpoints: the one line of text that names a node over TCP, QUIC or SSH.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Node_rpc {

inline constexpr int default_port = 4433;
inline constexpr std::string_view default_host = "127.0.0.1";

struct NodeEndpoint {
  std::optional<std::string> token;
  std::string host;
  int port = default_port;
};

struct SshEndpoint {
  std::string target;  // "[user@]host" as handed to ssh; an IPv6 host stays bracketed
  std::optional<int> port;
  std::string root = ".";
  bool read_only = false;
  std::string session = "default";

  bool operator==(const SshEndpoint&) const = default;
};

// The untrimmed endpoint text that did not parse.
struct Ssh_parse_error {
  std::string endpoint;
};

NodeEndpoint parse_tcp_endpoint(std::string_view text);
std::pair<std::string, int> parse_host_port(std::string_view text);
bool is_quic_endpoint(std::string_view text);
NodeEndpoint parse_quic_endpoint(std::string_view text);
bool is_ssh_endpoint(std::string_view text);
std::expected<SshEndpoint, Ssh_parse_error> parse_ssh_endpoint(std::optional<std::string_view> root,
                                                               bool read_only,
                                                               std::optional<std::string_view> session,
                                                               std::string_view text);
std::string format_ssh_endpoint(const SshEndpoint& e);

bool valid_ssh_target(std::string_view text);
bool is_digits(std::string_view text);
std::string strip_brackets(std::string_view text);
// The last ':' after the last ']'.
std::optional<size_t> rindex_colon_outside_brackets(std::string_view text);

// The explicit token, else the endpoint's, else MOX_NODE_TOKEN; blank values are skipped and the
// chosen one is trimmed of spaces.
std::optional<std::string> resolve_client_auth_token(std::optional<std::string_view> explicit_token,
                                                     std::optional<std::string_view> endpoint_token);

}  // namespace Node_rpc
