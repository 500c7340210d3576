#pragma once
// The system's ssh client as a transport: choosing the program, starting it with a remote shell
// command on two pipes and a private error log, closing and reaping it, and uploading a node
// binary through it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/node_rpc/node_bundle.hpp"

namespace Node_rpc {

struct SshStdioLink {
  int in_fd = -1;   // the ssh program's standard output
  int out_fd = -1;  // its standard input
  std::function<void()> close;
  std::function<std::string()> diag;
};

inline constexpr std::size_t ssh_diag_cap = 2048;
inline constexpr int ssh_reap_tries = 6;
inline constexpr int ssh_reap_spacing_ms = 4;
inline constexpr int ssh_kill_grace_ms = 150;
inline constexpr int ssh_diag_settle_ms = 15;

std::expected<std::string, ConnectError> resolve_ssh_program(std::optional<std::string> program);

// The argument vector of a session on the endpoint running "sh -c SCRIPT" remotely.
std::vector<std::string> ssh_stdio_args(const std::string& program, const SshEndpoint& e, std::string_view script);
std::vector<std::string> ssh_upload_args(const std::string& program, const SshEndpoint& e, const NodeBundle& b);

std::expected<SshStdioLink, ConnectError> spawn_ssh_stdio(const std::string& program, const SshEndpoint& e,
                                                          std::string_view script);
std::expected<void, ConnectError> upload_node_over_ssh(const std::string& program, const SshEndpoint& e,
                                                       const NodeBundle& b, std::string_view bytes);

}  // namespace Node_rpc
