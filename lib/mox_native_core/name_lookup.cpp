/*
 * Resolves a host and port to socket addresses in a fixed order: IPv4 literal, IPv6 literal,
 * loopback name, and last getaddrinfo, so that the earlier cases need no resolver. The build flag
 * is held in one constant, which decides what the functions about static linking do. The name
 * service setup affects lookups made after it, so it belongs before the first one.
 */
#include "mox_native_core/name_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Mox_native_core {

namespace {

#if defined(MOX_STATIC_NODE)
constexpr bool static_build = true;
#else
constexpr bool static_build = false;
#endif

// The lambda takes unsigned char because std::tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One trailing dot, the fully qualified form, is dropped first, so "LOCALHOST." matches. The
// suffix test includes its dot, so "notlocalhost" does not match.
bool is_localhost(std::string_view host) {
  std::string h = lower(host);
  if (h.ends_with('.')) h.pop_back();
  return h == "localhost" || h.ends_with(".localhost");
}

// The port must fit 16 bits, as the cast keeps no more than that.
Host_address v4(const in_addr& a, int port) {
  Host_address out;
  auto* s = reinterpret_cast<sockaddr_in*>(&out.addr);
  s->sin_family = AF_INET;
  s->sin_port = htons(static_cast<std::uint16_t>(port));
  s->sin_addr = a;
  out.len = sizeof(sockaddr_in);
  out.family = AF_INET;
  return out;
}

Host_address v6(const in6_addr& a, int port) {
  Host_address out;
  auto* s = reinterpret_cast<sockaddr_in6*>(&out.addr);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(static_cast<std::uint16_t>(port));
  s->sin6_addr = a;
  out.len = sizeof(sockaddr_in6);
  out.family = AF_INET6;
  return out;
}

}  // namespace

bool statically_linked() { return static_build; }

std::expected<std::vector<Host_address>, std::string> lookup_host(std::string_view host, int port, int socktype) {
  std::string h(host);
  // "[::1]" becomes "::1", the form inet_pton accepts.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  // inet_pton takes full dotted quads alone, so a short form such as "127.1" goes on to
  // getaddrinfo.
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return std::vector{v4(a4, port)};
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return std::vector{v6(a6, port)};
  if (is_localhost(h)) {
    in_addr lo4{};
    lo4.s_addr = htonl(INADDR_LOOPBACK);
    return std::vector{v4(lo4, port), v6(in6addr_loopback, port)};
  }
  addrinfo hints{};
  // Without a socket type getaddrinfo would return the same address once for each type.
  hints.ai_socktype = socktype;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string p = std::to_string(port);
  const int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
  std::vector<Host_address> out;
  for (addrinfo* a = rc == 0 ? res : nullptr; a; a = a->ai_next) {
    // An address longer than the storage would overflow the copy below.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Host_address x;
    std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
    x.len = a->ai_addrlen;
    x.family = a->ai_family;
    out.push_back(x);
  }
  if (res) ::freeaddrinfo(res);
  if (!out.empty()) return out;
  // The resolver succeeded, but no entry was kept.
  if (rc == 0) return std::unexpected(std::string("no address"));
  // EAI_SYSTEM means that the real reason is in errno.
  return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
}

std::string_view unresolved_note() {
  return static_build ? " (this statically linked mox-node looks names up in /etc/hosts and DNS only)" : "";
}

void keep_name_services_built_in() {
  // Outside a template the discarded branch is still checked by the compiler, so the function must
  // be declared in dynamic builds too.
  if constexpr (static_build) {
    // Only the services compiled into the C library: anything else in nsswitch.conf would be
    // loaded from the host.
    for (const char* db : {"hosts", "networks"}) (void)::__nss_configure_lookup(db, "files dns");
    for (const char* db : {"passwd", "group", "shadow", "initgroups", "services", "protocols"})
      (void)::__nss_configure_lookup(db, "files");
  }
}

}  // namespace Mox_native_core
