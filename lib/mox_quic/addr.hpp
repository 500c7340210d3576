#pragma once
// Addresses of QUIC listeners and peers.

#include <sys/socket.h>

#include <expected>
#include <string>
#include <string_view>

namespace Mox_quic {

struct Udp_addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  int port() const;
  std::string host_text() const;
};

// The address a listener binds: blanks, "0.0.0.0" and "*" are the IPv4 wildcard, "localhost"
// the IPv4 loopback; anything else must be a numeric address.
std::expected<Udp_addr, std::string> parse_bind_ip(std::string_view text, int port = 0);
std::expected<Udp_addr, std::string> resolve_udp_peer(std::string_view host, int port);
bool is_ip_literal(std::string_view host);

}  // namespace Mox_quic
