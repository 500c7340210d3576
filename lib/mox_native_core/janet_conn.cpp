/*
 * Wraps an IPC connection as a garbage-collected Janet value and exchanges frames over it. send
 * and recv_reply_frame form one request and its reply, with recv_frame doing the read. A handle
 * moves only from open to closed: close nulls the connection, and later operations check for that
 * and report it closed instead of touching it.
 */
#include "mox_native_core/janet_conn.hpp"

#include <climits>
#include <cstdlib>

#include "mox_native_core/mox_local_ipc.hpp"

namespace Janet_conn {

namespace {

constexpr int32_t panel_queue_capacity = 16;

// A handle that the script dropped without closing gives up its connection here; one already
// closed is left alone.
int conn_gc(void* data, std::size_t) {
  close(static_cast<Handle*>(data));
  return 0;
}

int conn_mark(void* data, std::size_t) {
  auto* h = static_cast<Handle*>(data);
  // The queue is referenced only from the handle's own memory, which the collector does not scan,
  // so without this mark it would be freed while in use.
  if (h->ev_queue) janet_mark(janet_wrap_array(h->ev_queue));
  return 0;
}

void conn_tostring(void* data, JanetBuffer* b) {
  janet_buffer_push_cstring(b, is_open(static_cast<Handle*>(data)) ? "open" : "closed");
}

const JanetAbstractType conn_type = {
    .name = "mox/ipc-conn", .gc = conn_gc, .gcmark = conn_mark, .tostring = conn_tostring};

// Milliseconds left before the deadline, rounded up and capped; 0 once it has passed.
int32_t wait_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up keeps a wait with 0.2 ms left at 1 ms; rounding down would give 0, which only
  // checks and does not wait.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : int32_t(ms);
}

}  // namespace

Janet wrap(mox_ipc_conn* conn, bool with_queue) {
  auto* h = static_cast<Handle*>(janet_abstract(&conn_type, sizeof(Handle)));
  h->conn = conn;
  h->ev_queue = with_queue ? janet_array(panel_queue_capacity) : nullptr;
  return janet_wrap_abstract(h);
}

Handle* get(const Janet* argv, int32_t n) { return static_cast<Handle*>(janet_getabstract(argv, n, &conn_type)); }

Handle* as_handle(Janet v) { return static_cast<Handle*>(janet_checkabstract(v, &conn_type)); }

bool is_open(const Handle* h) { return h && h->conn; }

void close(Handle* h) {
  if (!h || !h->conn) return;
  mox_ipc_conn_close(h->conn);
  // Clearing the pointer makes a later close, by the script or the collector, do nothing.
  h->conn = nullptr;
}

void close_if_open(Janet v) { close(as_handle(v)); }

std::optional<std::string_view> word_of(Janet v) {
  // The bytes flag also covers buffers, whose layout differs from a string's, so they are ruled
  // out before unwrapping.
  if (!janet_checktypes(v, JANET_TFLAG_BYTES) || janet_checktype(v, JANET_BUFFER)) return std::nullopt;
  const uint8_t* s = janet_unwrap_string(v);
  return std::string_view(reinterpret_cast<const char*>(s), std::size_t(janet_string_length(s)));
}

std::optional<Clock::time_point> deadline_after(long long timeout_ms) {
  if (timeout_ms < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

std::expected<void, Failure> send(Handle* h, std::string_view payload, const Texts& t) {
  if (!is_open(h)) return std::unexpected(Failure(t.closed));
  // The size is tested first, so the narrowing to 32 bits cannot cut it. An oversized payload
  // closes the handle just as a failed send does.
  if (payload.size() > MOX_IPC_MAX_FRAME ||
      mox_ipc_send(h->conn, payload.data(), uint32_t(payload.size())) != 0) {
    close(h);
    return std::unexpected(Failure(t.send_failed));
  }
  return {};
}

Got recv_frame(Handle* h, int32_t timeout_ms, std::string& frame) {
  if (!is_open(h)) return Got::Closed;
  uint8_t* buf = nullptr;
  const int n = mox_ipc_recv(h->conn, &buf, timeout_ms);
  if (n < 0) {
    close(h);
    return Got::Closed;
  }
  // A result that is not negative but has no buffer means that the time ran out.
  if (!buf) return Got::Timeout;
  frame.assign(reinterpret_cast<const char*>(buf), std::size_t(n));
  // The receive call hands over a malloc'd buffer, so it is released once copied.
  free(buf);
  return Got::Frame;
}

std::expected<std::string, Failure> recv_reply_frame(Handle* h, std::optional<Clock::time_point> deadline,
                                                     const Texts& t) {
  if (!is_open(h)) return std::unexpected(Failure(t.closed));
  std::string frame;
  switch (recv_frame(h, deadline ? wait_ms(*deadline) : -1, frame)) {
    case Got::Frame: return frame;
    case Got::Closed: return std::unexpected(Failure(t.peer_closed));
    case Got::Timeout: break;
  }
  close(h);
  return std::unexpected(Failure(t.timed_out));
}

}  // namespace Janet_conn
