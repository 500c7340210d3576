#pragma once
// Typed local IPC: owned socket handles and one frame per send or receive.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct mox_ipc_server;
struct mox_ipc_conn;

namespace Mox_native_core {

namespace Ipc {
struct Message {
  std::string bytes;  // one frame's payload, possibly empty
};
struct Timeout {};  // no frame began before the deadline
struct Closed {};   // end of stream, an error, an oversized frame or a closed connection
}  // namespace Ipc

using IpcRecvResult = std::variant<Ipc::Message, Ipc::Timeout, Ipc::Closed>;

namespace Ipc {

// A listening socket; released (or srv_close) closes it and removes its file.
class Server {
 public:
  Server() = default;
  explicit Server(mox_ipc_server* s) : srv_(s) {}
  Server(Server&& o) noexcept : srv_(std::exchange(o.srv_, nullptr)) {}
  Server& operator=(Server&& o) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();
  mox_ipc_server* raw() const { return srv_; }
  explicit operator bool() const { return srv_ != nullptr; }
  void reset();

 private:
  mox_ipc_server* srv_ = nullptr;
};

// A connection. Copies share one connection, so several threads may hold it; conn_close
// only shuts it down (waking them all) and the last copy released frees it. Sends on a
// shared connection need the caller's own lock: concurrent frames could interleave.
class Conn {
 public:
  Conn() = default;
  explicit Conn(mox_ipc_conn* c);
  mox_ipc_conn* raw() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  std::shared_ptr<mox_ipc_conn> conn_;
};

std::optional<std::pair<Server, std::string>> listen();
void srv_close(Server& srv);
std::optional<Conn> accept(Server& srv);
std::optional<Conn> connect(std::string_view path);
void conn_close(Conn& conn);
// True when the whole frame was sent within 1500 ms.
bool send(Conn& conn, std::string_view payload);
// True when the whole frame was sent within the time-out (negative: no limit).
bool send_timeout(Conn& conn, std::string_view payload, int timeout_ms);
// Negative time-out waits without limit, 0 looks once, positive bounds the wait for a
// frame to begin.
IpcRecvResult recv(Conn& conn, int timeout_ms);
// Raw stream access that never waits, for a server framing each peer's bytes itself. The count
// of bytes taken (0 when the socket is full), or nothing once the connection has failed.
std::optional<std::size_t> write_some(Conn& conn, std::string_view bytes);
// Appends at most max waiting bytes to out: their count (0 when none are waiting), or nothing
// at end of stream or on error.
std::optional<std::size_t> read_some(Conn& conn, std::string& out, std::size_t max);

}  // namespace Ipc
}  // namespace Mox_native_core
