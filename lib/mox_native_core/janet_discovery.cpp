/*
 * Looks for the address of a local socket by trying sources in a fixed order, then connects to it.
 * An address read from a marker file keeps that file's name in Found::marker, and the name decides
 * what follows: the socket's file owner is compared with this user during the lookup, and
 * check_peer compares the other end's uid after connecting. Addresses from other sources carry an
 * empty marker and skip both steps. The two native bodies at the end run the lookup they are given
 * for the active VM and turn its result into a Janet value.
 */
#include "mox_native_core/janet_discovery.hpp"

#include <cstdio>
#include <cstdlib>
#include <format>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_native_core/janet_conn.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"
#include "mox_native_core/mox_local_ipc.hpp"

namespace Janet_discovery {

namespace {

constexpr std::size_t first_line_cap = 511;

std::string_view env(const char* name) {
  const char* v = getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

std::string refusal(std::string_view prefix, const Found& f, unsigned owner) {
  return std::format("{}: refusing socket {} named by {}: it belongs to uid {}, not to this user", prefix,
                     f.address, f.marker, owner);
}

// A marker's address, unless its socket exists and is another user's.
std::expected<std::optional<Found>, std::string> from_marker(const std::string& marker, std::string_view prefix) {
  auto line = first_line(marker);
  if (!line) return std::optional<Found>();
  Found f{std::move(*line), marker};
  struct stat st{};
  // A failed stat, as for a socket that is not there yet, is no refusal: the address goes on with
  // its marker, and check_peer judges the peer once connected.
  if (stat(f.address.c_str(), &st) == 0 && st.st_uid != getuid())
    return std::unexpected(refusal(prefix, f, unsigned(st.st_uid)));
  return std::optional<Found>(std::move(f));
}

// True just for an entry directly in the directory: with /run/mox, /run/mox/a passes, while
// /run/mox2/a fails on the slash test and /run/mox/b/a on the search for a second slash.
bool inside_runtime_dir(const std::string& address) {
  char dir[MOX_RUNTIME_DIR_CAP];
  if (mox_runtime_dir(dir) != 0) return false;
  const std::string_view d(dir);
  return address.size() > d.size() + 1 && address.starts_with(d) && address[d.size()] == '/' &&
         address.find('/', d.size() + 1) == std::string::npos;
}

}  // namespace

std::optional<std::string> first_line(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a named pipe with no writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[first_line_cap];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  std::string_view s(buf, got);
  // For example, a file holding a newline, two spaces, /tmp/a, a space and CR LF gives /tmp/a.
  const std::size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  s.remove_prefix(start);
  s = s.substr(0, s.find_first_of("\r\n"));
  const std::size_t end = s.find_last_not_of(" \t");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(s.substr(0, end + 1));
}

Lookup ui_socket(const mox_janet_vm* vm) {
  constexpr std::string_view prefix = "mox/ipc";
  if (vm && !vm->default_sock.empty()) return Found{vm->default_sock, {}};
  if (const auto v = env("MOX_SOCK"); !v.empty()) return Found{std::string(v), {}};
  if (vm && !vm->root_dir.empty()) {
    auto f = from_marker(vm->root_dir + "/.mox_sock", prefix);
    // A refusal ends the search just as an address does; a marker that is missing or blank lets
    // the next source be tried.
    if (!f || *f) return f;
  }
  if (auto f = from_marker(".mox_sock", prefix); !f || *f) return f;
  // A cache file that is missing or blank here falls through to the one under the home directory.
  if (const auto dir = env("MOX_MUX_DIR"); !dir.empty())
    if (auto line = first_line(std::string(dir) + "/last-ui.addr")) return Found{std::move(*line), {}};
  std::string_view home = env("HOME");
  if (home.empty()) home = env("USERPROFILE");
  if (home.empty()) return std::optional<Found>();
  if (auto line = first_line(std::string(home) + "/.cache/mox/mux/last-ui.addr")) return Found{std::move(*line), {}};
  return std::optional<Found>();
}

Lookup ctl_socket(const mox_janet_vm* vm) {
  constexpr std::string_view prefix = "mox/ctl";
  if (vm && !vm->ctl_sock.empty()) return Found{vm->ctl_sock, {}};
  // The callback is asked anew at each lookup, and an empty answer passes the search on to the
  // environment.
  if (vm && vm->ctl_sock_source) {
    if (std::string a = vm->ctl_sock_source(); !a.empty()) return Found{std::move(a), {}};
  }
  if (const auto v = env("MOX_CTL_SOCK"); !v.empty()) return Found{std::string(v), {}};
  if (vm && !vm->root_dir.empty()) {
    auto f = from_marker(vm->root_dir + "/.mox_ctl", prefix);
    if (!f || *f) return f;
  }
  return from_marker(".mox_ctl", prefix);
}

std::expected<void, std::string> check_peer(mox_ipc_conn* conn, const Found& found, std::string_view prefix) {
  if (found.marker.empty()) return {};
  uint32_t uid = 0;
  if (mox_ipc_conn_peer_uid(conn, &uid) == 0) {
    if (uid == getuid()) return {};
    return std::unexpected(refusal(prefix, found, uid));
  }
  // Without the peer's credentials only this user's private directory vouches for it.
  if (inside_runtime_dir(found.address)) return {};
  return std::unexpected(std::format("{}: refusing socket {} named by {}: its owner cannot be checked", prefix,
                                     found.address, found.marker));
}

std::expected<mox_ipc_conn*, std::string> connect(const char* address, Lookup (*lookup)(const mox_janet_vm*),
                                                  const mox_janet_vm* vm, std::string_view prefix) {
  Found found;
  if (address) {
    found.address = address;
  } else {
    auto f = lookup(vm);
    if (!f) return std::unexpected(f.error());
    if (!*f) return nullptr;
    found = std::move(**f);
  }
  if (found.address.empty()) return nullptr;
  mox_ipc_conn* conn = mox_ipc_connect(found.address.c_str());
  if (!conn) return nullptr;
  // On a refusal the connection is closed here, since the caller gets just the error; otherwise
  // the caller receives it open.
  if (auto ok = check_peer(conn, found, prefix); !ok) {
    mox_ipc_conn_close(conn);
    return std::unexpected(ok.error());
  }
  return conn;
}

// Looks up without connecting, so check_peer plays no part in the address returned.
Janet default_socket_native(int32_t argc, Lookup (*lookup)(const mox_janet_vm*)) {
  janet_fixarity(argc, 0);
  return Janet_conn::run_native([&]() -> std::expected<Janet, Janet_conn::Failure> {
    auto found = lookup(mox_janet_active_vm());
    if (!found) return std::unexpected(found.error());
    return *found ? Janet_conn::str((*found)->address) : janet_wrap_nil();
  });
}

Janet connect_native(int32_t argc, Janet* argv, Lookup (*lookup)(const mox_janet_vm*), std::string_view prefix,
                     bool with_queue) {
  janet_arity(argc, 0, 1);
  // An explicit nil counts as no argument. janet_getcstring raises on a wrong type, so it runs
  // before the lookup and its strings exist.
  const bool given = argc > 0 && !janet_checktype(argv[0], JANET_NIL);
  const char* sock = given ? janet_getcstring(argv, 0) : nullptr;
  return Janet_conn::run_native([&]() -> std::expected<Janet, Janet_conn::Failure> {
    auto conn = connect(sock, lookup, mox_janet_active_vm(), prefix);
    if (!conn) return std::unexpected(conn.error());
    return *conn ? Janet_conn::wrap(*conn, with_queue) : janet_wrap_nil();
  });
}

}  // namespace Janet_discovery
