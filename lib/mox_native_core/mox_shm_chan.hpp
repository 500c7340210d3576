#pragma once
// Shm_chan: one file mapped by a consumer (the owner, who creates it) and a producer.
// Frames go into three 2 MiB slots without a lock; input events come back through a
// 256-entry ring. One producer and one consumer at a time.
// The file lives in the runtime directory of mox_local_ipc.hpp. C-level like the sockets.

#include <cstddef>
#include <cstdint>

extern "C" {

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
