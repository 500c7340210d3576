/*
 * Leaves a link's token in a file that a separate process can find from the transport, host and
 * port alone: keeping and reading both go through the same path function, so the three values must
 * match exactly on both sides.
 */
#include "mox_node_srv/node_rpc/link_token.hpp"

#include <format>

#include "mox_node_srv/srv_common/home.hpp"

namespace Node_rpc {

std::optional<std::string> link_token_path(bool quic, std::string_view host, int port) {
  auto dir = Srv_common::private_runtime_dir();
  if (!dir) return std::nullopt;
  std::string key(quic ? "quic" : "tcp");
  // The NUL bytes keep the fields apart: without them host "a1" with port 23 and host "a" with
  // port 123 would give the same key.
  key.push_back('\0');
  key.append(host);
  key.push_back('\0');
  key.append(std::to_string(port));
  return std::format("{}/link-{}.token", *dir, Srv_common::blake3_hex(16, key));
}

std::expected<Srv_common::Secret_file, std::string> keep_link_token(bool quic, std::string_view host, int port,
                                                                    std::string_view token) {
  auto path = link_token_path(quic, host, port);
  if (!path) return std::unexpected(std::string("no private runtime directory"));
  if (auto w = Srv_common::write_secret_file(*path, token); !w) return std::unexpected(w.error());
  // The handle is made only after the write succeeded, so a failed write returns just its error.
  return Srv_common::Secret_file(std::move(*path));
}

std::optional<std::string> read_link_token(bool quic, std::string_view host, int port) {
  auto path = link_token_path(quic, host, port);
  if (!path) return std::nullopt;
  return Srv_common::read_secret_file(*path);
}

}  // namespace Node_rpc
