// The shared-memory frame channel: one mapped file, lock-free slots and an input ring.

#include "mox_native_core/mox_shm_chan.hpp"
#include "mox_native_core/mox_local_ipc.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names already taken in the runtime directory are skipped this many times before giving up.
constexpr int shm_name_attempts = 16;

}  // namespace

// Both processes map the same bytes, so these offsets are the contract between them, and a changed
// field must change in both programs. The input ring starts at 128 and the slots at 8320, which
// leaves 8192 bytes, room for 256 events of 32 bytes.
static_assert(sizeof(mox_shm_input_ev_t) == 32);
static_assert(offsetof(mox_shm_chan_mem_t, gpu_cache_epoch) == 8);
static_assert(offsetof(mox_shm_chan_mem_t, closed) == 16);
static_assert(offsetof(mox_shm_chan_mem_t, published_seq) == 32);
static_assert(offsetof(mox_shm_chan_mem_t, acked_ring) == 40);
static_assert(offsetof(mox_shm_chan_mem_t, slot_len) == 72);
static_assert(offsetof(mox_shm_chan_mem_t, slot_h) == 96);
static_assert(offsetof(mox_shm_chan_mem_t, in_write_pos) == 112);
static_assert(offsetof(mox_shm_chan_mem_t, input_ring) == 128);
static_assert(offsetof(mox_shm_chan_mem_t, slots) == 8320);
static_assert(sizeof(mox_shm_chan_mem_t) == MOX_SHM_SEGMENT_BYTES);

// One process's handle on the segment. Apart from mem, which points at the shared bytes, its
// fields are private, so what was last seen and whether the close was delivered are tracked per
// handle.
struct mox_shm_chan {
  int is_owner = 0;
  int close_delivered = 0;
  uint32_t ack_slot = 0;
  char name[128] = {};
  mox_shm_chan_mem_t* mem = nullptr;
  uint64_t last_seen_seq = 0;
  int fd = -1;
};

namespace {

// "MOXGAME3" read as a little-endian u64, so that it can be stored and loaded atomically.
constexpr uint64_t shm_magic = 0x33454D4147584F4Dull;
// Covers the fields before the input ring and the ring's first 896 bytes; the rest of a newly
// extended file reads as zero anyway.
constexpr size_t shm_header_zeroed = 1024;
constexpr uint64_t epoch_mix = 0x9E3779B97F4A7C15ull;

std::atomic<uint32_t> g_shm_seq{0};

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free,
              "the segment's counters are shared between processes and must be lock-free");

// The segment is shared with another process: every counter access goes through an atomic
// reference with the ordering the protocol needs.
template <class T>
std::atomic_ref<T> at(T& field) {
  return std::atomic_ref<T>(field);
}

// Also cleans up half-built handles, since a null mem and an fd of -1 are skipped. It leaves the
// file in place; removing that is up to the caller.
void unmap_and_free(mox_shm_chan* ch) {
  if (ch->mem) munmap(ch->mem, MOX_SHM_SEGMENT_BYTES);
  ch->mem = nullptr;
  if (ch->fd >= 0) close(ch->fd);
  ch->fd = -1;
  delete ch;
}

// The release order makes the consumer's reads of the slot finish before the producer can see the
// hold gone and write there again.
void clear_hold(mox_shm_chan_mem_t* m) { at(m->hold_slot).store(MOX_SHM_NO_SLOT, std::memory_order_release); }

}  // namespace

extern "C" {

mox_shm_chan* mox_shm_chan_create(char* name_out, size_t cap) {
  auto* ch = new (std::nothrow) mox_shm_chan;
  if (!ch) return nullptr;
  ch->is_owner = 1;
  uint32_t seq = g_shm_seq.fetch_add(1) + 1;
  const pid_t pid = getpid();
  char dir[MOX_RUNTIME_DIR_CAP];
  if (mox_runtime_dir(dir) != 0) {
    delete ch;
    return nullptr;
  }
  int fd = -1;
  for (int attempt = 0; attempt < shm_name_attempts; ++attempt) {
    snprintf(ch->name, sizeof ch->name, "%s/m-%u-%u.bin", dir, unsigned(pid), unsigned(seq));
    // O_EXCL makes sure the file is new, so an existing segment is never taken over; a taken name
    // leads to the next number.
    fd = open(ch->name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
    seq = g_shm_seq.fetch_add(1) + 1;
  }
  if (fd < 0) {
    delete ch;
    return nullptr;
  }
  ch->fd = fd;
  // The header is zeroed through the file before the segment is mapped: touching a page of the
  // fresh, sparse file first through the mapping makes the kernel read ahead, and zero, a large
  // part of the segment, which cost milliseconds per channel on a disk-backed runtime directory.
  static constexpr char zeroed_header[shm_header_zeroed] = {};
  void* p = MAP_FAILED;
  if (ftruncate(fd, off_t(MOX_SHM_SEGMENT_BYTES)) == 0 &&
      pwrite(fd, zeroed_header, sizeof zeroed_header, 0) == ssize_t(sizeof zeroed_header))
    p = mmap(nullptr, MOX_SHM_SEGMENT_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    unlink(ch->name);
    unmap_and_free(ch);
    return nullptr;
  }
  auto* m = static_cast<mox_shm_chan_mem_t*>(p);
  ch->mem = m;
  // The process id fills the upper half and the sequence number is added, so channels created one
  // after another in a process get different epochs. 0 is replaced by 1 because mox_shm_chan_epoch
  // returns 0 for a missing channel.
  uint64_t epoch = ((uint64_t(uint32_t(pid)) << 32) ^ epoch_mix) + seq;
  m->gpu_cache_epoch = epoch ? epoch : 1;
  // In the zeroed header these two would name slot 0, so "no slot" has to be written explicitly.
  m->published_slot = MOX_SHM_NO_SLOT;
  m->hold_slot = MOX_SHM_NO_SLOT;
  m->track_ack = 1;
  // The magic goes last: an opener that sees it sees a ready header.
  at(m->magic).store(shm_magic, std::memory_order_release);
  if (name_out && cap) {
    const size_t n = strnlen(ch->name, sizeof ch->name);
    const size_t k = n < cap - 1 ? n : cap - 1;
    memcpy(name_out, ch->name, k);
    name_out[k] = '\0';
  }
  return ch;
}

mox_shm_chan* mox_shm_chan_open(const char* name) {
  if (!name || !name[0]) return nullptr;
  auto* ch = new (std::nothrow) mox_shm_chan;
  if (!ch) return nullptr;
  const size_t n = strnlen(name, sizeof ch->name - 1);
  memcpy(ch->name, name, n);
  ch->name[n] = '\0';
  ch->fd = open(ch->name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  // The size is checked before mapping, because touching a mapped page beyond the end of the file
  // raises SIGBUS.
  if (ch->fd < 0 || fstat(ch->fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) < MOX_SHM_SEGMENT_BYTES) {
    unmap_and_free(ch);
    return nullptr;
  }
  void* p = mmap(nullptr, MOX_SHM_SEGMENT_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, ch->fd, 0);
  if (p == MAP_FAILED) {
    unmap_and_free(ch);
    return nullptr;
  }
  ch->mem = static_cast<mox_shm_chan_mem_t*>(p);
  // Pairs with the release store at the end of create. An opener that comes too early gets null
  // and can try again.
  if (at(ch->mem->magic).load(std::memory_order_acquire) != shm_magic) {
    unmap_and_free(ch);
    return nullptr;
  }
  return ch;
}

void mox_shm_chan_close(mox_shm_chan* ch) {
  if (!ch) return;
  // Set before unmapping, so that the peer learns of the end: its publish then returns -2 and its
  // poll delivers a close event. The peer's own mapping outlives the removal of the file.
  if (ch->mem && ch->is_owner) at(ch->mem->closed).store(1, std::memory_order_release);
  const bool remove = ch->is_owner && ch->name[0];
  // The name is copied because unmap_and_free deletes the handle that holds it.
  char name[sizeof ch->name];
  memcpy(name, ch->name, sizeof name);
  unmap_and_free(ch);
  if (remove) unlink(name);
}

uint64_t mox_shm_chan_epoch(const mox_shm_chan* ch) {
  return ch && ch->mem ? at(ch->mem->gpu_cache_epoch).load(std::memory_order_acquire) : 0;
}

uint64_t mox_shm_chan_published_seq(const mox_shm_chan* ch) {
  return ch && ch->mem ? at(ch->mem->published_seq).load(std::memory_order_acquire) : 0;
}

uint64_t mox_shm_chan_last_seen_seq(const mox_shm_chan* ch) { return ch ? ch->last_seen_seq : 0; }

int mox_shm_chan_seq_acked(const mox_shm_chan* ch, uint64_t seq) {
  if (!ch || !ch->mem || seq == 0) return 0;
  // Only the last four acknowledged numbers are kept, so an older frame reads as not acknowledged.
  // 0 marks an empty entry, which is why it is refused as a sequence number.
  for (uint64_t& e : ch->mem->acked_ring)
    if (at(e).load(std::memory_order_acquire) == seq) return 1;
  return 0;
}

void mox_shm_chan_ack_seq(mox_shm_chan* ch, uint64_t seq) {
  if (!ch || !ch->mem || seq == 0) return;
  if (at(ch->mem->track_ack).load(std::memory_order_acquire) == 0) return;
  // The entries are reused in turn: the fifth acknowledgement has ack_slot 4, goes to entry 0 and
  // replaces the first.
  at(ch->mem->acked_ring[ch->ack_slot % 4]).store(seq, std::memory_order_release);
  ++ch->ack_slot;
}

void mox_shm_chan_ack_last_seen(mox_shm_chan* ch) {
  if (ch) mox_shm_chan_ack_seq(ch, ch->last_seen_seq);
}

void mox_shm_chan_bump_epoch(mox_shm_chan* ch) {
  if (!ch || !ch->mem) return;
  mox_shm_chan_mem_t* m = ch->mem;
  const uint64_t e = at(m->gpu_cache_epoch).load(std::memory_order_acquire);
  // The old acknowledgements are cleared before the new epoch is stored, so whoever reads the new
  // epoch does not find entries from before the bump.
  for (uint64_t& a : m->acked_ring) at(a).store(0, std::memory_order_release);
  // Wraps to 1, not 0, which stands for no channel.
  at(m->gpu_cache_epoch).store(e == UINT64_MAX ? 1 : e + 1, std::memory_order_release);
}

void mox_shm_chan_set_track_ack(mox_shm_chan* ch, int flag) {
  if (ch && ch->mem) at(ch->mem->track_ack).store(flag ? 1 : 0, std::memory_order_release);
}

int mox_shm_chan_publish_frame(mox_shm_chan* ch, uint32_t width, uint32_t height, const void* data, uint32_t len) {
  if (!ch || !ch->mem || !data || len > MOX_SHM_SLOT_BYTES) return -1;
  mox_shm_chan_mem_t* m = ch->mem;
  if (at(m->closed).load(std::memory_order_acquire)) return -2;
  // Paired with the consumer's fence between storing hold_slot and re-reading
  // published_slot: either we see its hold, or it sees that the slot was replaced.
  const uint32_t published = at(m->published_slot).load(std::memory_order_acquire);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint32_t held = at(m->hold_slot).load(std::memory_order_acquire);
  // At most two slots are ruled out, so the search ends at index 2 or earlier: with 0 published
  // and 1 held it takes 2, with 0 published and none held it takes 1.
  uint32_t slot = 0;
  while (slot == published || slot == held) ++slot;
  memcpy(m->slots[slot], data, len);
  // Relaxed stores are enough for the slot's description, as the release store of published_slot
  // below makes it visible together with the pixels copied before it.
  at(m->slot_len[slot]).store(len, std::memory_order_relaxed);
  at(m->slot_w[slot]).store(width, std::memory_order_relaxed);
  at(m->slot_h[slot]).store(height, std::memory_order_relaxed);
  // A plain load and a later store, not an atomic increment: one thread at a time may publish on a
  // channel.
  const uint64_t seq = at(m->published_seq).load(std::memory_order_relaxed);
  // The slot is stored before the number, so a consumer that sees the new number also sees this
  // slot or a later one.
  at(m->published_slot).store(slot, std::memory_order_release);
  at(m->published_seq).store(seq + 1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return 0;
}

// Hands out a pointer straight into the shared slot, without a copy. It is good until release_view
// or the next acquire, even one that returns 0, because that drops the hold as well.
int mox_shm_chan_acquire_view(mox_shm_chan* ch, uint32_t* width, uint32_t* height, const uint8_t** data,
                              uint32_t* len) {
  if (!ch || !ch->mem || !data || !len) return -1;
  mox_shm_chan_mem_t* m = ch->mem;
  // A producer that publishes during an attempt spoils it. After eight such attempts the answer is
  // 0, as if nothing were new, and last_seen_seq is unchanged, so a later call still finds the
  // frame.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint64_t seq = at(m->published_seq).load(std::memory_order_acquire);
    if (seq == 0 || seq == ch->last_seen_seq) {
      clear_hold(m);
      return 0;
    }
    const uint32_t slot = at(m->published_slot).load(std::memory_order_acquire);
    if (slot >= MOX_SHM_SLOTS) {
      clear_hold(m);
      return 0;
    }
    at(m->hold_slot).store(slot, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // If the slot is still the published one after the hold is stored, the producer cannot pick
    // it: it is ruled out first as published and, once replaced, as held.
    if (at(m->published_slot).load(std::memory_order_acquire) != slot ||
        at(m->published_seq).load(std::memory_order_acquire) != seq)
      continue;
    const uint32_t n = at(m->slot_len[slot]).load(std::memory_order_relaxed);
    // The length comes from shared memory, so it is checked before a reader relies on it to stay
    // inside the slot.
    if (n > MOX_SHM_SLOT_BYTES) {
      clear_hold(m);
      return -1;
    }
    if (width) *width = at(m->slot_w[slot]).load(std::memory_order_relaxed);
    if (height) *height = at(m->slot_h[slot]).load(std::memory_order_relaxed);
    *data = m->slots[slot];
    *len = n;
    ch->last_seen_seq = seq;
    return 1;
  }
  clear_hold(m);
  return 0;
}

void mox_shm_chan_release_view(mox_shm_chan* ch) {
  if (ch && ch->mem) clear_hold(ch->mem);
}

int mox_shm_chan_push_input(mox_shm_chan* ch, const mox_shm_input_ev_t* ev) {
  if (!ch || !ch->mem || !ev) return -1;
  mox_shm_chan_mem_t* m = ch->mem;
  // Both positions only count up and are reduced modulo the ring size on access, so w - r is the
  // number of events waiting. The scheme needs one pushing and one polling thread, each storing
  // only its own position. A full ring returns 0 and drops nothing already queued.
  const uint64_t w = at(m->in_write_pos).load(std::memory_order_relaxed);
  const uint64_t r = at(m->in_read_pos).load(std::memory_order_acquire);
  if (w - r >= MOX_SHM_RING_EVENTS) return 0;
  memcpy(&m->input_ring[w % MOX_SHM_RING_EVENTS], ev, sizeof *ev);
  at(m->in_write_pos).store(w + 1, std::memory_order_release);
  return 1;
}

int mox_shm_chan_poll_input(mox_shm_chan* ch, mox_shm_input_ev_t* ev) {
  if (!ch || !ch->mem || !ev) return -1;
  mox_shm_chan_mem_t* m = ch->mem;
  // Once the channel is closed, events still queued are not delivered: the caller gets one close
  // event and then 0.
  if (at(m->closed).load(std::memory_order_acquire)) {
    if (ch->close_delivered) return 0;
    ch->close_delivered = 1;
    *ev = mox_shm_input_ev_t{MOX_SHM_EV_CLOSE, 0, 0, 0, 0, 0, 0, 0};
    return 1;
  }
  const uint64_t r = at(m->in_read_pos).load(std::memory_order_relaxed);
  const uint64_t w = at(m->in_write_pos).load(std::memory_order_acquire);
  if (r == w) return 0;
  memcpy(ev, &m->input_ring[r % MOX_SHM_RING_EVENTS], sizeof *ev);
  // Advanced after the copy, because the producer may overwrite the entry as soon as it sees the
  // new position.
  at(m->in_read_pos).store(r + 1, std::memory_order_release);
  // A close event that came through the ring counts as well, so the closed flag does not produce a
  // second one later.
  if (ev->kind == MOX_SHM_EV_CLOSE) ch->close_delivered = 1;
  return 1;
}

}  // extern "C"
