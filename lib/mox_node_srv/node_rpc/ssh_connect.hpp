#pragma once
// Reaching a node through the system's ssh client: the remote start-up scripts, provisioning a
// node binary when the host has none that works, and redialling the same way.

#include <chrono>
#include <cstdint>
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
// Starts the first cached build of the remote's platform that passes its self-check, trying the
// bundles in the order given; without one, prints the provisioning line.
std::string build_optimistic_bootstrap_sh(const std::vector<NodeBundle>& bundles, const SshEndpoint& e);
// path_expr is shell text: a double-quoted "$HOME"/… path, or a single-quoted PATH node.
std::string build_checked_exec_sh(std::string_view path_expr, const SshEndpoint& e);

Redial_fn make_dial_aux(std::string program, std::string endpoint_text, SshEndpoint e, std::string script);

inline constexpr int legacy_upgrade_timeout_ms = 4000;
inline constexpr std::uint8_t legacy_upgrade_accepted = 0x7f;
inline constexpr std::chrono::milliseconds legacy_poll_window{3500};
inline constexpr std::chrono::milliseconds legacy_poll_spacing{60};

// A node speaking the old protocol is asked to replace itself with each staged binary in turn;
// once one is accepted the node is redialled. Any failure keeps the link (closed, when the old
// node went away and no new one answered).
Link_ptr try_upgrade_legacy_conn(Link_ptr link, const Redial_fn& redial, const std::vector<std::string>& staged_paths);

// The fast lane to the SSH target's host; the SSH link stays open beneath the QUIC link and any
// failure keeps it.
Link_ptr try_upgrade_ssh_to_quic(const SshEndpoint& e, Link_ptr link, std::optional<Sent_ahead> offer = std::nullopt);

// ahead: requests sent with the hello (see Fd_handshake_opts::ahead); the client's first call of
// each takes its reply.
std::expected<Connected, ConnectError> connect_ssh(std::optional<std::string> ssh_program,
                                                   std::optional<std::string> node_bin, bool no_quic,
                                                   const SshEndpoint& e, std::vector<std::string> ahead = {});

}  // namespace Node_rpc
