#pragma once
// Reaching a node through the system's ssh client: the remote start-up scripts, provisioning a
// node binary when the host has none that works, and redialling the same way.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/node_rpc/node_bundle.hpp"

namespace Node_rpc {

std::string posix_root_expr(std::string_view root);
std::string build_serve_args_sh(const SshEndpoint& e);
std::string build_optimistic_bootstrap_sh(const std::vector<NodeBundle>& primary, const SshEndpoint& e);
// path_expr is shell text: a double-quoted "$HOME"/… path, or a single-quoted PATH node.
std::string build_checked_exec_sh(std::string_view path_expr, const SshEndpoint& e);

Redial_fn make_dial_aux(std::string program, std::string endpoint_text, SshEndpoint e, std::string script);

// The fast lane to the SSH target's host; the SSH link stays open beneath the QUIC link and any
// failure keeps it.
Link_ptr try_upgrade_ssh_to_quic(const SshEndpoint& e, Link_ptr link);

std::expected<Connected, ConnectError> connect_ssh(std::optional<std::string> ssh_program,
                                                   std::optional<std::string> node_bin, bool no_quic,
                                                   const SshEndpoint& e);

}  // namespace Node_rpc
