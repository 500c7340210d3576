/*
 * Builds IPv4 and IPv6 socket addresses from text, for binding a listener or reaching a peer, and
 * prints them back. Both entry points trim the text and strip brackets first. Binding accepts a
 * few fixed spellings and numeric literals without any lookup, while a peer's host goes to
 * lookup_host. Failures come back as error text.
 */
#include "mox_quic/addr.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <format>

#include "mox_native_core/name_lookup.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Mox_quic {

namespace {

// The result of inet_pton is not tested, so ip must already be a valid literal: callers pass a
// constant or text that numeric has checked.
Udp_addr v4(const char* ip, int port) {
  Udp_addr a;
  auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
  s->sin_family = AF_INET;
  s->sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &s->sin_addr);
  a.len = sizeof *s;
  return a;
}

Udp_addr v6(const char* ip, int port) {
  Udp_addr a;
  auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET6, ip, &s->sin6_addr);
  a.len = sizeof *s;
  return a;
}

std::optional<Udp_addr> numeric(const std::string& h, int port) {
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return v4(h.c_str(), port);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return v6(h.c_str(), port);
  return std::nullopt;
}

// "[::1]" becomes "::1", while an unmatched bracket stays. "[]" becomes empty, which the callers
// treat as a blank host.
std::string unbracket(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return std::string(h.substr(1, h.size() - 2));
  return std::string(h);
}

// The text in double quotes with its quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // The escape is three decimal digits, not octal: byte 27 gives \027. Bytes from 0x80 up
        // pass unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7F) out += std::format("\\{:03d}", int(c));
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

int Udp_addr::port() const {
  // Any family but AF_INET6 is read as IPv4, so a default Udp_addr reports port 0.
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

std::string Udp_addr::host_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  return buf;
}

bool is_ip_literal(std::string_view host) { return numeric(unbracket(mox_workspace::trim(host)), 0).has_value(); }

std::expected<Udp_addr, std::string> parse_bind_ip(std::string_view text, int port) {
  const std::string t = unbracket(mox_workspace::trim(text));
  if (t.empty() || t == "0.0.0.0" || t == "*") return v4("0.0.0.0", port);
  if (t == "127.0.0.1" || t == "localhost") return v4("127.0.0.1", port);
  if (t == "::") return v6("::", port);
  if (t == "::1") return v6("::1", port);
  if (auto a = numeric(t, port)) return *a;
  // Quotes the text as given, before trimming, so stray blanks show in the message.
  return std::unexpected(std::format("invalid QUIC bind address: {}", quoted(text)));
}

std::expected<Udp_addr, std::string> resolve_udp_peer(std::string_view host, int port) {
  const std::string h = unbracket(mox_workspace::trim(host));
  // A blank peer means loopback, whereas a blank bind address means the wildcard.
  if (h.empty()) return v4("127.0.0.1", port);
  auto found = Mox_native_core::lookup_host(h, port, SOCK_DGRAM);
  if (!found)
    return std::unexpected(std::format("cannot resolve QUIC UDP host {}:{}{}", h, port, Mox_native_core::unresolved_note()));
  Udp_addr a;
  // Only the first result is used, and a successful lookup must hold at least one. Its own length
  // is copied too, so len matches the family.
  const auto& first = found->front();
  std::memcpy(&a.ss, &first.addr, first.len);
  a.len = first.len;
  return a;
}

}  // namespace Mox_quic
