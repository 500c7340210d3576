/*
 * Turns an endpoint text into a connected node client. connect_endpoint_direct picks the transport
 * from the form of the text (QUIC, then SSH, and TCP for whatever is left), settles the token for
 * the QUIC and TCP forms and pairs the client with a report of the way taken. The TCP way resolves
 * the host, tries its addresses in turn and runs the handshake on the first socket that connects.
 * The same dial is kept as the client's redial function.
 */
#include "mox_node_srv/node_rpc/connect.hpp"

#include "mox_native_core/name_lookup.hpp"
#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/node_rpc/link_token.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"
#include "mox_node_srv/node_rpc/ssh_connect.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <format>

namespace Node_rpc {

namespace {

using mox_workspace::starts_with_ci;

// Dials host:port and runs the handshake on the socket; the link owns the socket from then on.
std::expected<Link_ptr, ConnectError> dial_raw(const std::optional<std::string>& token, const std::string& host, int port) {
  const std::string endpoint = std::format("{}:{}", host, port);
  auto found = Mox_native_core::lookup_host(host, port, SOCK_STREAM);
  if (!found)
    return std::unexpected(ConnectError{Connect_error::Connect_failed{
        std::format("cannot resolve {}{}", endpoint, Mox_native_core::unresolved_note())}});
  // Holds the error to report. Each failing address overwrites it, so the caller sees the last
  // failure; this first text survives only when the lookup gave an empty list.
  std::string running = std::format("cannot connect to {}", endpoint);
  for (const auto& a : *found) {
    const int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      running = std::strerror(errno);
      continue;
    }
    // Small frames go out at once instead of being held back to be merged. The result is ignored
    // because the link works without the option.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      running = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Copies of the closer share this flag, so the descriptor is closed once however often the
    // closer runs. A second close could hit an unrelated file that has since been given the same
    // number.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    Fd_handshake_opts o;
    o.transport = "tcp";
    o.token = token;
    o.endpoint = endpoint;
    o.in_fd = fd;
    o.out_fd = fd;
    o.closer = [fd, closed] {
      if (!closed->exchange(true)) ::close(fd);
    };
    auto out = handshake_fds_or_provision(std::move(o));
    // Once a socket has connected, the outcome of its handshake is final: the remaining addresses
    // are not tried. This dial cannot serve a provision request, so it reports one as a failed
    // handshake.
    if (std::holds_alternative<Handshake::Need_provision>(out))
      return std::unexpected(ConnectError{Connect_error::Handshake_failed{std::string(msg_unexpected_provision_frame)}});
    if (auto* f = std::get_if<Handshake::Exec_check_failed>(&out))
      return std::unexpected(ConnectError{Connect_error::Handshake_failed{f->text}});
    return std::get<Handshake::Result>(out).link;
  }
  return std::unexpected(ConnectError{Connect_error::Connect_failed{running}});
}

}  // namespace

std::expected<std::unique_ptr<NodeClient>, ConnectError> connect_tcp_fds(std::optional<std::string> token,
                                                                          const std::string& host, int port) {
  auto tok = resolve_client_auth_token(token ? std::optional<std::string_view>(*token) : std::nullopt, std::nullopt);
  auto link = dial_raw(tok, host, port);
  if (!link) return std::unexpected(link.error());
  // The redial outlives this call, so it captures copies. The token stays the one resolved here; a
  // later change of the environment does not reach it.
  Redial_fn redial = [tok, host, port]() -> std::expected<Link_ptr, std::string> {
    auto l = dial_raw(tok, host, port);
    if (!l) return std::unexpected(connect_error_text(l.error()));
    return *l;
  };
  return make_client(*link, std::move(redial));
}

// A TCP or QUIC link without a token from the options, the endpoint or MOX_NODE_TOKEN presents the
// one a desktop left for that node (read_link_token).
std::expected<Connected, ConnectError> connect_endpoint_direct(const Endpoint_opts& opts, std::string_view endpoint) {
  auto given = opts.token ? std::optional<std::string_view>(*opts.token) : std::nullopt;
  if (is_quic_endpoint(endpoint)) {
    NodeEndpoint e = parse_quic_endpoint(endpoint);
    auto token = resolve_client_auth_token(given, e.token ? std::optional<std::string_view>(*e.token) : std::nullopt);
    // The flag tells the two kinds of link apart: true here for QUIC, false for TCP below.
    if (!token) token = read_link_token(true, e.host, e.port);
    auto client = connect_quic(token, opts.quic_ca_pem, std::nullopt, opts.quic_verify, std::nullopt, e.host, e.port);
    if (!client) return std::unexpected(client.error());
    return Connected{std::move(*client), Connect_report::Quic{}};
  }
  if (is_ssh_endpoint(endpoint)) {
    auto parsed = parse_ssh_endpoint(std::nullopt, false, std::nullopt, endpoint);
    if (!parsed)
      return std::unexpected(ConnectError{Connect_error::Connect_failed{"invalid SSH endpoint: " + std::string(endpoint)}});
    // Either option turns the lane off. With the lane on, the requests in opts.ahead are not sent
    // early and an empty list goes in their place.
    const bool no_lane = opts.no_quic || !opts.lane;
    return connect_ssh(opts.ssh_program, opts.node_bin, no_lane, *parsed,
                       no_lane ? opts.ahead : std::vector<std::string>{});
  }
  NodeEndpoint e = parse_tcp_endpoint(endpoint);
  auto token = resolve_client_auth_token(given, e.token ? std::optional<std::string_view>(*e.token) : std::nullopt);
  if (!token) token = read_link_token(false, e.host, e.port);
  auto client = connect_tcp_fds(token, e.host, e.port);
  if (!client) return std::unexpected(client.error());
  return Connected{std::move(*client), Connect_report::Tcp{}};
}

std::string endpoint_without_token(std::string_view endpoint) {
  std::string_view t = mox_workspace::trim(endpoint);
  // In an SSH endpoint the part before the "@" belongs to the target, so the text is returned
  // whole, only trimmed.
  if (is_ssh_endpoint(t)) return std::string(t);
  std::string_view scheme;
  if (starts_with_ci(t, "quic://")) scheme = t.substr(0, 7);
  else if (starts_with_ci(t, "tcp://")) scheme = t.substr(0, 6);
  std::string_view rest = t.substr(scheme.size());
  if (auto at = rest.find('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(scheme) + std::string(rest);
}

}  // namespace Node_rpc
