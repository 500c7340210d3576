/*
 * Reads and writes the endpoint texts that name a node, and picks the token a client presents. The
 * TCP parser accepts whatever it is given and fills gaps with defaults; the QUIC and host:port
 * parsers build on it. The SSH parser is strict and returns the original text as its error.
 * is_quic_endpoint and is_ssh_endpoint tell a caller which parser to use.
 */
#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/node_rpc/env_token.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <charconv>
#include <cstdlib>
#include <vector>

namespace Node_rpc {

namespace {

using mox_workspace::trim;
using mox_workspace::ascii_lower;

using mox_workspace::starts_with_ci;

// Decimal digits with an optional sign; anything else is not a number.
std::optional<long long> to_int(std::string_view s) {
  long long v = 0;
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The number has to use up the whole text: "80x" is refused, as is a value too large for long
  // long.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// An unreadable port is not an error: "box:abc" gives the host box with default_port.
int port_or_default(std::string_view s) {
  auto v = to_int(s);
  return v ? int(*v) : default_port;
}

// Empty items are kept, so "a&&b" gives "a", "" and "b". The views point into s, which has to
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only a complete pair is removed: "[::1]" becomes "::1", while "[::1" stays as it is.
std::string strip_brackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

// Finds the colon that can separate a port. In "[::1]:22" it is at 5, behind the bracket at 4; in
// "[::1]" the last colon is at 2, inside the brackets, so there is none.
std::optional<size_t> rindex_colon_outside_brackets(std::string_view text) {
  size_t close = text.rfind(']');
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (close != std::string_view::npos && colon < close) return std::nullopt;
  return colon;
}

bool valid_ssh_target(std::string_view text) {
  // A target with a leading "-" could be taken for an option on a command line.
  if (text.empty() || text.front() == '-') return false;
  // The unsigned type matters: as signed char, the bytes of non-ASCII letters would be negative
  // and be refused as control characters.
  for (unsigned char c : text)
    if (c <= ' ' || c == 127) return false;
  return true;
}

NodeEndpoint parse_tcp_endpoint(std::string_view text) {
  std::string_view rest = trim(text);
  if (starts_with_ci(rest, "tcp://")) rest.remove_prefix(6);
  NodeEndpoint e;
  size_t at = rest.find('@');
  if (at != std::string_view::npos && at > 0) {
    e.token = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  // The bracketed form comes first because the address has colons of its own. Empty brackets stand
  // for "::1".
  size_t close = rest.find(']');
  if (!rest.empty() && rest.front() == '[' && close != std::string_view::npos) {
    e.host = std::string(rest.substr(1, close - 1));
    if (e.host.empty()) e.host = "::1";
    if (close + 1 < rest.size() && rest[close + 1] == ':') e.port = port_or_default(rest.substr(close + 2));
    return e;
  }
  // Here the last colon starts the port, so an IPv6 address has to be in brackets: a bare
  // "fe80::1" is read as the host "fe80:" and port 1.
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    e.host = std::string(rest);
  } else {
    e.host = strip_brackets(rest.substr(0, colon));
    e.port = port_or_default(rest.substr(colon + 1));
  }
  if (e.host.empty()) e.host = std::string(default_host);
  return e;
}

std::pair<std::string, int> parse_host_port(std::string_view text) {
  NodeEndpoint e = parse_tcp_endpoint(text);
  return {std::move(e.host), e.port};
}

bool is_quic_endpoint(std::string_view text) { return starts_with_ci(trim(text), "quic://"); }

NodeEndpoint parse_quic_endpoint(std::string_view text) {
  std::string_view rest = trim(text);
  if (starts_with_ci(rest, "quic://")) rest.remove_prefix(7);
  return parse_tcp_endpoint(rest);
}

bool is_ssh_endpoint(std::string_view text) {
  std::string t = ascii_lower(trim(text));
  // These schemes are ruled out before the search for "@", since their token is followed by one
  // too. Of the forms without a scheme, "bob@box" is SSH, while "box:22" and "@box" are not.
  if (t.starts_with("tcp://") || t.starts_with("quic://")) return false;
  if (t.starts_with("ssh://")) return true;
  size_t at = t.find('@');
  return at != std::string::npos && at > 0;
}

// A root or session given as an argument wins over the one in the text, and a blank one counts as
// not given. The node is read-only if either the argument or the text says so.
std::expected<SshEndpoint, Ssh_parse_error> parse_ssh_endpoint(std::optional<std::string_view> root,
                                                               bool read_only,
                                                               std::optional<std::string_view> session,
                                                               std::string_view text) {
  const Ssh_parse_error error{std::string(text)};
  std::string_view s = trim(text);
  if (s.empty()) return std::unexpected(error);

  bool query_ro = false;
  std::string query_session;
  bool have_query_session = false;
  // The query is cut off first so that it cannot end up in the path. The first "session=" item
  // counts and later ones are ignored.
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    for (std::string_view item : split(s.substr(q + 1), '&')) {
      std::string l = ascii_lower(item);
      if (l == "ro" || l == "ro=1" || l == "readonly=1" || l == "read_only=1") query_ro = true;
      if (!have_query_session && item.starts_with("session=")) {
        query_session = std::string(item.substr(8));
        have_query_session = true;
      }
    }
    s = s.substr(0, q);
  }

  std::string target, path;
  std::optional<long long> port;
  bool digits_overflow = false;  // all digits, yet too long for any integer: out of range
  auto take_port = [&](std::string_view digits) {
    port = to_int(digits);
    if (!port) digits_overflow = true;
  };
  if (starts_with_ci(s, "ssh://")) {
    std::string_view rest = s.substr(6);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) path = std::string(rest.substr(slash + 1));
    auto colon = rindex_colon_outside_brackets(authority);
    if (colon && is_digits(authority.substr(*colon + 1))) {
      take_port(authority.substr(*colon + 1));
      target = std::string(authority.substr(0, *colon));
    } else {
      target = std::string(authority);
    }
  } else if (auto colon = rindex_colon_outside_brackets(s)) {
    target = std::string(s.substr(0, *colon));
    std::string_view after = s.substr(*colon + 1);
    size_t slash = after.find('/');
    // Digits count as a port here only if a path follows the slash: "box:22/srv" is port 22 and
    // path "srv", but "box:22/" is the path "22/". Digits alone, as in "box:22", are a port.
    if (slash != std::string_view::npos && slash > 0 && is_digits(after.substr(0, slash)) && slash + 1 < after.size()) {
      take_port(after.substr(0, slash));
      path = std::string(after.substr(slash + 1));
    } else if (is_digits(after)) {
      take_port(after);
    } else {
      path = std::string(after);
    }
  } else {
    size_t slash = s.find('/');
    target = std::string(s.substr(0, slash));
    if (slash != std::string_view::npos) path = std::string(s.substr(slash + 1));
  }

  SshEndpoint e;
  e.target = std::move(target);
  if (digits_overflow) return std::unexpected(error);
  if (port) {
    // 0 and 65536 are refused here; a number too long for long long was already refused through
    // digits_overflow.
    if (*port < 1 || *port > 65535) return std::unexpected(error);
    e.port = int(*port);
  }
  if (root && !trim(*root).empty()) e.root = std::string(*root);
  else if (!trim(path).empty()) e.root = path;
  if (session && !trim(*session).empty()) e.session = std::string(*session);
  else if (!trim(query_session).empty()) e.session = query_session;
  e.read_only = read_only || query_ro;
  if (!valid_ssh_target(e.target)) return std::unexpected(error);
  return e;
}

std::string format_ssh_endpoint(const SshEndpoint& e) {
  std::string out = "ssh://" + e.target;
  if (e.port) out += ":" + std::to_string(*e.port);
  if (!e.root.empty() && e.root != ".") out += "/" + e.root;
  std::vector<std::string> query;
  if (!e.session.empty() && e.session != "default") query.push_back("session=" + e.session);
  if (e.read_only) query.push_back("ro=1");
  for (size_t i = 0; i < query.size(); ++i) out += (i == 0 ? "?" : "&") + query[i];
  return out;
}

std::optional<std::string> resolve_client_auth_token(std::optional<std::string_view> explicit_token,
                                                     std::optional<std::string_view> endpoint_token) {
  auto trim_spaces = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  // The explicit token comes before the endpoint's, and the environment is asked last. A candidate
  // made up only of spaces is passed over, so it does not hide the next source.
  for (auto candidate : {explicit_token, endpoint_token}) {
    if (candidate && !trim_spaces(*candidate).empty()) return std::string(trim_spaces(*candidate));
  }
  if (const auto env = env_auth_token()) {
    std::string_view v = trim_spaces(*env);
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace Node_rpc
