#pragma once
// Local conversations: a private per-user runtime directory, Unix-domain stream sockets
// carrying length-prefixed frames, and (below) the shared-memory frame channel.
//
// These are C-level services: they return 0, -1 or a null pointer and hand heap buffers
// (malloc) to the caller, who frees them. The typed layer is Mox_native_core::Ipc.

#include <cstddef>
#include <cstdint>

extern "C" {

// Largest frame payload, the bound itself allowed.
inline constexpr uint32_t MOX_IPC_MAX_FRAME = 16u * 1024u * 1024u;
// Room for the runtime directory path and its NUL.
inline constexpr size_t MOX_RUNTIME_DIR_CAP = 96;
// Longest socket path a connect accepts (the Unix address holds 108 bytes with the NUL).
inline constexpr size_t MOX_IPC_MAX_ADDR = 107;

// Resolves (creating if needed) the private runtime directory: "$XDG_RUNTIME_DIR/mox" or
// "/tmp/mox-UID", a 0700 directory owned by the real user. Returns 0 with the path in out.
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
// Stream access without waiting, for a server that keeps each peer's framing state itself.
// Bytes written (0 when the socket buffer is full), or -1 on error or a closed connection.
int64_t mox_ipc_write_some(mox_ipc_conn* conn, const void* data, size_t len);
// Bytes read into buf (0 when none are waiting), or -1 on error, end of stream or a closed
// connection.
int64_t mox_ipc_read_some(mox_ipc_conn* conn, void* buf, size_t cap);


// ---- Shm_chan: one file mapped by a consumer (the owner, who creates it) and a producer.
// Frames go into three 2 MiB slots without a lock; input events come back through a
// 256-entry ring. One producer and one consumer at a time.

inline constexpr uint32_t MOX_SHM_SLOT_BYTES = 2u * 1024u * 1024u;
inline constexpr uint32_t MOX_SHM_SLOTS = 3;
inline constexpr uint32_t MOX_SHM_RING_EVENTS = 256;
inline constexpr uint32_t MOX_SHM_NO_SLOT = 0xFFFFFFFFu;
inline constexpr size_t MOX_SHM_SEGMENT_BYTES = 6299776;

enum : int32_t {
  MOX_SHM_EV_UNKNOWN = 0,
  MOX_SHM_EV_KEY_DOWN = 1,
  MOX_SHM_EV_KEY_UP = 2,
  MOX_SHM_EV_MOUSE_DOWN = 3,
  MOX_SHM_EV_MOUSE_UP = 4,
  MOX_SHM_EV_MOUSE_MOVE = 5,
  MOX_SHM_EV_RESIZE = 6,
  MOX_SHM_EV_CLOSE = 7,
  MOX_SHM_EV_WHEEL = 8,
};

struct mox_shm_input_ev_t {
  int32_t kind, code, x, y, dx, dy, buttons, mods;
};

// The segment as both processes see it; little-endian, native on our targets.
struct mox_shm_chan_mem_t {
  uint64_t magic;  // "MOXGAME3", stored last at creation
  uint64_t gpu_cache_epoch;  // never 0
  uint32_t closed;
  uint32_t published_slot;
  uint32_t hold_slot;
  uint32_t track_ack;
  uint64_t published_seq;
  uint64_t acked_ring[4];
  uint32_t slot_len[MOX_SHM_SLOTS];
  uint32_t slot_w[MOX_SHM_SLOTS];
  uint32_t slot_h[MOX_SHM_SLOTS];
  uint32_t pad1;
  uint64_t in_write_pos;
  uint64_t in_read_pos;
  mox_shm_input_ev_t input_ring[MOX_SHM_RING_EVENTS];
  uint8_t slots[MOX_SHM_SLOTS][MOX_SHM_SLOT_BYTES];
};

struct mox_shm_chan;

// Owner (consumer) side: create, acquire/release, acknowledge, bump the epoch, set
// acknowledgement tracking, push input, close. The path is written to name_out (cut to
// cap) when given and cap is not 0.
mox_shm_chan* mox_shm_chan_create(char* name_out, size_t cap);
// Producer side: open, publish, poll input, epoch, published sequence, acknowledgement test.
mox_shm_chan* mox_shm_chan_open(const char* name);
// The owner marks the channel closed and removes the file; both unmap. Null is allowed.
void mox_shm_chan_close(mox_shm_chan* ch);
uint64_t mox_shm_chan_epoch(const mox_shm_chan* ch);
uint64_t mox_shm_chan_published_seq(const mox_shm_chan* ch);
uint64_t mox_shm_chan_last_seen_seq(const mox_shm_chan* ch);
int mox_shm_chan_seq_acked(const mox_shm_chan* ch, uint64_t seq);
void mox_shm_chan_ack_seq(mox_shm_chan* ch, uint64_t seq);
void mox_shm_chan_ack_last_seen(mox_shm_chan* ch);
void mox_shm_chan_bump_epoch(mox_shm_chan* ch);
void mox_shm_chan_set_track_ack(mox_shm_chan* ch, int flag);
// 0 published; -2 the owner has closed; -1 bad argument or len over 2 MiB.
int mox_shm_chan_publish_frame(mox_shm_chan* ch, uint32_t width, uint32_t height, const void* data, uint32_t len);
// 1 with a view of the newest frame not yet seen, held until release; 0 when none; -1 on a
// bad argument or a corrupt length. The producer never writes a held slot.
int mox_shm_chan_acquire_view(mox_shm_chan* ch, uint32_t* width, uint32_t* height, const uint8_t** data,
                              uint32_t* len);
void mox_shm_chan_release_view(mox_shm_chan* ch);
// 1 written; 0 the ring is full (the event is dropped); -1 bad argument.
int mox_shm_chan_push_input(mox_shm_chan* ch, const mox_shm_input_ev_t* ev);
// 1 with an event; 0 none; -1 bad argument. Once the owner has closed, the first poll gives
// one close event and later polls nothing.
int mox_shm_chan_poll_input(mox_shm_chan* ch, mox_shm_input_ev_t* ev);

}  // extern "C"
