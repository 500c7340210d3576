#pragma once
// Local conversations: a private per-user runtime directory, Unix-domain stream sockets
// carrying length-prefixed frames; the shared-memory frame channel is in mox_shm_chan.hpp.
//
// These are C-level services: they return 0, -1 or a null pointer and hand heap buffers
// (malloc) to the caller, who frees them. The typed layer is Mox_native_core::Ipc.

#include <cstddef>
#include <cstdint>

#include "mox_native_core/mox_shm_chan.hpp"

extern "C" {

// Largest frame payload, the bound itself allowed.
inline constexpr uint32_t MOX_IPC_MAX_FRAME = 16u * 1024u * 1024u;
// Room for the runtime directory path and its NUL.
inline constexpr size_t MOX_RUNTIME_DIR_CAP = 96;
// Longest socket path a connect accepts (the Unix address holds 108 bytes with the NUL).
inline constexpr size_t MOX_IPC_MAX_ADDR = 107;

// Resolves (creating if needed) the private runtime directory: "$XDG_RUNTIME_DIR/mox" or
// "/tmp/mox-UID", else "/dev/shm/mox-UID", a 0700 directory owned by the real user. Returns 0 with
// the path in out.
int mox_runtime_dir(char out[MOX_RUNTIME_DIR_CAP]);

struct mox_ipc_server;
struct mox_ipc_conn;

// A new listening socket in the runtime directory, or null. The socket path is written to
// addr_out (cut to cap) when it is given and cap is not 0.
mox_ipc_server* mox_ipc_listen(char* addr_out, size_t cap);
// Closes the socket and removes its file. Null is allowed.
void mox_ipc_server_close(mox_ipc_server* srv);
// One pending connection, or null when none is pending or on error. Never blocks.
mox_ipc_conn* mox_ipc_accept(mox_ipc_server* srv);
// The listening descriptor (readable while a connection is pending), or -1.
int mox_ipc_server_fd(const mox_ipc_server* srv);
// Connects to a socket path, or null.
mox_ipc_conn* mox_ipc_connect(const char* addr);
// Marks the connection closing and wakes every thread blocked on it. Later calls do nothing.
void mox_ipc_conn_shutdown(mox_ipc_conn* conn);
// Shuts down and gives up the owner's reference; the descriptor is closed once no send or
// receive on another thread still uses it.
void mox_ipc_conn_close(mox_ipc_conn* conn);

// Sends one frame. Time-out in ms: negative waits without limit, 0 gives up at the first
// full socket buffer. 0 when the whole frame went out, -1 otherwise (the stream is then
// unusable if part of the frame was written).
int mox_ipc_send_timeout(mox_ipc_conn* conn, const void* data, uint32_t len, int32_t timeout_ms);
// mox_ipc_send_timeout with 1500 ms.
int mox_ipc_send(mox_ipc_conn* conn, const void* data, uint32_t len);
// Receives one frame: its length with *buf set to a malloc'd copy of the payload (1 byte
// for an empty frame, so it is never null); 0 with *buf null on time-out; -1 on error, end
// of stream, a closed connection or an oversized frame. Time-out as for send, except that
// it bounds only the wait for a frame to begin: once a frame's first byte is there, its
// header and its payload must each arrive within 3 s.
int mox_ipc_recv(mox_ipc_conn* conn, uint8_t** buf, int32_t timeout_ms);
// The user id of the process at the other end, as the kernel recorded it when the
// connection was made (SO_PEERCRED). 0 with *uid set; -1 on a closed connection or error.
int mox_ipc_conn_peer_uid(mox_ipc_conn* conn, uint32_t* uid);
// Stream access without waiting, for a server that keeps each peer's framing state itself.
// Bytes written (0 when the socket buffer is full), or -1 on error or a closed connection.
int64_t mox_ipc_write_some(mox_ipc_conn* conn, const void* data, size_t len);
// Bytes read into buf (0 when none are waiting), or -1 on error, end of stream or a closed
// connection.
int64_t mox_ipc_read_some(mox_ipc_conn* conn, void* buf, size_t cap);
// The descriptor, only for waiting on readiness (poll); -1 for null or closed. Never close it.
int mox_ipc_conn_fd(mox_ipc_conn* conn);


}  // extern "C"
