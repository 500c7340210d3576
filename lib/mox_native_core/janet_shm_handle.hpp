#pragma once
// The "mox/shm-chan" handle: a mapped frame channel plus the table of content keys whose
// data the renderer has acknowledged, so that the scene packer can leave that data out.

#include <janet.h>

#include <cstdint>

struct mox_shm_chan;

namespace Mox_janet_natives {

inline constexpr int ack_table_entries = 24;

struct Ack_entry {
  uint64_t key = 0;
  uint64_t seq = 0;
  uint8_t confirmed = 0;
};

struct Shm_handle {
  mox_shm_chan* chan = nullptr;  // null once closed
  uint64_t epoch = 0;
  uint32_t clock = 0;
  Ack_entry entries[ack_table_entries] = {};
};

extern const JanetAbstractType shm_chan_type;

// The handle when v is one, else null.
Shm_handle* shm_handle(Janet v);

// Whether the renderer behind the channel already holds the data of `key`. Asking records
// the key: its data is due in the next published frame, and once the renderer acknowledges
// that frame the key counts as held until the renderer drops its caches (a new epoch).
bool renderer_holds(Shm_handle& h, uint64_t key);

}  // namespace Mox_janet_natives
