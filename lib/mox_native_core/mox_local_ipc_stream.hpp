#pragma once
// Local connections used as byte streams beside their one-frame-per-call services: a frame sent
// from two parts where they lie, bytes that are whole frames already, and a wait for input. For
// relays and servers that pass on or gather several frames in one system call.

#include <cstddef>
#include <cstdint>

struct mox_ipc_conn;

extern "C" {

// The time-out of mox_ipc_send.
inline constexpr int32_t MOX_IPC_SEND_TIMEOUT_MS = 1500;

// One frame whose payload is head then body; time-out and result as for mox_ipc_send_timeout.
int mox_ipc_send_parts_timeout(mox_ipc_conn* conn, const void* head, uint32_t head_len, const void* body,
                               uint32_t body_len, int32_t timeout_ms);
// Bytes that are whole frames already (a relay passing on what it read), sent as they are;
// time-out and result as for mox_ipc_send_timeout.
int mox_ipc_send_bytes_timeout(mox_ipc_conn* conn, const void* data, size_t len, int32_t timeout_ms);
// Waits until bytes (or the end of the stream) can be read: 1 then, 0 on time-out (negative
// waits without limit), -1 on a closed connection or error.
int mox_ipc_wait_readable(mox_ipc_conn* conn, int32_t timeout_ms);

}  // extern "C"
