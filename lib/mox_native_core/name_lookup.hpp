#pragma once
// Host names as the node's listeners and dialers look them up. Numeric addresses and localhost
// never reach the system's name services: a statically linked node has none but the built-in
// files and DNS lookups, and runs where even /etc/hosts may be missing.

#include <sys/socket.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace Mox_native_core {

struct Host_address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// The addresses of host (an IPv4 or IPv6 literal, brackets allowed, or a name) with port, for
// sockets of the given type (SOCK_STREAM or SOCK_DGRAM). "localhost" and names under
// ".localhost" are the loopback addresses, IPv4 first. Fails with the resolver's reason.
std::expected<std::vector<Host_address>, std::string> lookup_host(std::string_view host, int port, int socktype);

// What a failed lookup's message ends with: in a statically linked program, which services it
// looked in; empty elsewhere.
std::string_view unresolved_note();

// In a statically linked program, points the C library's host, user and group lookups at its
// built-in files and DNS services, so that it never loads the host's plug-ins (built against
// another C library). Does nothing in a dynamically linked program.
void keep_name_services_built_in();

// Whether this program carries its own C library (a portable node bundle).
bool statically_linked();

}  // namespace Mox_native_core
