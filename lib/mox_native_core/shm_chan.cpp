/*
 * Gives the low-level shared-memory channel calls an owning handle and value results. create or
 * open wraps a raw pointer in a Chan, the other functions borrow it through raw(), and close or
 * the destructor hands it back. Frames enter through publish_frame and leave as copies from
 * acquire, while input events pass through push_input and poll_input field by field. Status codes
 * become an optional, a bool or a Publish_result.
 */
#include "mox_native_core/shm_chan.hpp"

#include "mox_native_core/mox_local_ipc.hpp"

namespace Mox_native_core::Shm_chan {

Chan& Chan::operator=(Chan&& o) noexcept {
  // Without this test a move onto itself would close the channel it is meant to keep.
  if (this != &o) {
    reset();
    ch_ = std::exchange(o.ch_, nullptr);
  }
  return *this;
}

Chan::~Chan() { reset(); }

// The member is null before the close runs, so a later reset or the destructor cannot pass the
// same handle twice.
void Chan::reset() { mox_shm_chan_close(std::exchange(ch_, nullptr)); }

std::optional<std::pair<Chan, std::string>> create() {
  char name[128] = {};
  mox_shm_chan* c = mox_shm_chan_create(name, sizeof name);
  if (!c) return std::nullopt;
  return std::pair{Chan(c), std::string(name)};
}

std::optional<Chan> open(std::string_view name) {
  // c_str() ends at the first NUL, so a longer name would otherwise open the channel named by its
  // front part.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  mox_shm_chan* c = mox_shm_chan_open(std::string(name).c_str());
  if (!c) return std::nullopt;
  return Chan(c);
}

void close(Chan& ch) { ch.reset(); }

void set_track_ack(Chan& ch, bool flag) { mox_shm_chan_set_track_ack(ch.raw(), flag ? 1 : 0); }

uint64_t last_seen_seq(const Chan& ch) { return mox_shm_chan_last_seen_seq(ch.raw()); }

void ack_seq(Chan& ch, uint64_t seq) { mox_shm_chan_ack_seq(ch.raw(), seq); }

void ack_last_seen(Chan& ch) { mox_shm_chan_ack_last_seen(ch.raw()); }

void bump_epoch(Chan& ch) { mox_shm_chan_bump_epoch(ch.raw()); }

Publish_result publish_frame(Chan& ch, uint32_t width, uint32_t height, std::string_view payload) {
  if (!ch || payload.size() > MOX_SHM_SLOT_BYTES) return Publish_result::Error;
  // An empty payload still needs a pointer: the low layer refuses a null one.
  const char* data = payload.data() ? payload.data() : "";
  switch (mox_shm_chan_publish_frame(ch.raw(), width, height, data, uint32_t(payload.size()))) {
    case 0: return Publish_result::Ok;
    case -2: return Publish_result::Closed;
    default: return Publish_result::Error;
  }
}

std::optional<Frame> acquire(Chan& ch) {
  if (!ch) return std::nullopt;
  Frame f;
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  if (mox_shm_chan_acquire_view(ch.raw(), &f.width, &f.height, &data, &len) != 1) return std::nullopt;
  // The copy must come before the release, since data points into the slot being given back.
  f.payload.assign(reinterpret_cast<const char*>(data), len);
  mox_shm_chan_release_view(ch.raw());
  return f;
}

bool push_input(Chan& ch, const ShmInputEvent& ev) {
  const mox_shm_input_ev_t raw{ev.kind, ev.code, ev.x, ev.y, ev.dx, ev.dy, ev.buttons, ev.mods};
  return mox_shm_chan_push_input(ch.raw(), &raw) == 1;
}

std::optional<ShmInputEvent> poll_input(Chan& ch) {
  mox_shm_input_ev_t e{};
  if (mox_shm_chan_poll_input(ch.raw(), &e) != 1) return std::nullopt;
  return ShmInputEvent{e.kind, e.code, e.x, e.y, e.dx, e.dy, e.buttons, e.mods};
}

}  // namespace Mox_native_core::Shm_chan
