/*
 * Wraps the C socket calls in owning handles and typed results. A Server or Conn takes over each
 * raw pointer that listen, accept or connect obtains, and the transfer functions turn C return
 * codes into optionals, booleans or an IpcRecvResult. An empty Conn is reported as a failure or as
 * Closed before the transfer functions reach the C layer.
 */
#include "mox_native_core/ipc.hpp"

#include <cstdlib>

#include "mox_native_core/mox_local_ipc.hpp"

namespace Mox_native_core::Ipc {

Server& Server::operator=(Server&& o) noexcept {
  if (this != &o) {
    reset();
    srv_ = std::exchange(o.srv_, nullptr);
  }
  return *this;
}

Server::~Server() { reset(); }

// The handle is cleared as it is passed on, so a later reset or the destructor cannot close it
// twice.
void Server::reset() { mox_ipc_server_close(std::exchange(srv_, nullptr)); }

Conn::Conn(mox_ipc_conn* c) : conn_(c, mox_ipc_conn_close) {}

std::optional<std::pair<Server, std::string>> listen() {
  char path[128] = {};
  mox_ipc_server* s = mox_ipc_listen(path, sizeof path);
  if (!s) return std::nullopt;
  return std::pair{Server(s), std::string(path)};
}

void srv_close(Server& srv) { srv.reset(); }

std::optional<Conn> accept(Server& srv) {
  mox_ipc_conn* c = mox_ipc_accept(srv.raw());
  if (!c) return std::nullopt;
  return Conn(c);
}

std::optional<Conn> connect(std::string_view path) {
  // C reads the path only up to its first null character, so a path containing one would name a
  // different socket.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string p(path);
  mox_ipc_conn* c = mox_ipc_connect(p.c_str());
  if (!c) return std::nullopt;
  return Conn(c);
}

void conn_close(Conn& conn) { mox_ipc_conn_shutdown(conn.raw()); }

bool send(Conn& conn, std::string_view payload) {
  // The size is checked before it is narrowed to 32 bits.
  if (!conn || payload.size() > MOX_IPC_MAX_FRAME) return false;
  return mox_ipc_send(conn.raw(), payload.data(), uint32_t(payload.size())) == 0;
}

bool send_timeout(Conn& conn, std::string_view payload, int timeout_ms) {
  if (!conn || payload.size() > MOX_IPC_MAX_FRAME) return false;
  return mox_ipc_send_timeout(conn.raw(), payload.data(), uint32_t(payload.size()), timeout_ms) == 0;
}

IpcRecvResult recv(Conn& conn, int timeout_ms) {
  if (!conn) return Closed{};
  uint8_t* buf = nullptr;
  const int n = mox_ipc_recv(conn.raw(), &buf, timeout_ms);
  if (n < 0) return Closed{};
  // A count of 0 can also be an empty frame, so the missing buffer, not n, marks the time-out.
  if (!buf) return Timeout{};
  Message m{std::string(reinterpret_cast<const char*>(buf), size_t(n))};
  free(buf);
  return m;
}

std::optional<std::size_t> write_some(Conn& conn, std::string_view bytes) {
  if (!conn) return std::nullopt;
  const int64_t n = mox_ipc_write_some(conn.raw(), bytes.data(), bytes.size());
  if (n < 0) return std::nullopt;
  return std::size_t(n);
}

std::optional<std::size_t> read_some(Conn& conn, std::string& out, std::size_t max) {
  if (!conn) return std::nullopt;
  if (max == 0) return 0;
  int64_t n = -1;
  // Reads straight into the new tail and trims it to what arrived: 5 old bytes, max 10 and n = 3
  // leave 8. On 0 or an error, out returns to its old length.
  out.resize_and_overwrite(out.size() + max, [&](char* p, std::size_t size) {
    const std::size_t old = size - max;
    n = mox_ipc_read_some(conn.raw(), p + old, max);
    return old + (n > 0 ? std::size_t(n) : 0);
  });
  if (n < 0) return std::nullopt;
  return std::size_t(n);
}

}  // namespace Mox_native_core::Ipc
