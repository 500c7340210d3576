#pragma once
// Typed Shm_chan: an owned channel handle, frames copied out, input events as values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct mox_shm_chan;

namespace Mox_native_core {

struct ShmInputEvent {
  int kind = 0, code = 0, x = 0, y = 0, dx = 0, dy = 0, buttons = 0, mods = 0;
  bool operator==(const ShmInputEvent&) const = default;
};

namespace Shm_chan {

// A channel end; released or closed, it closes the channel (an owner's close marks it
// closed and removes the file).
class Chan {
 public:
  Chan() = default;
  explicit Chan(mox_shm_chan* c) : ch_(c) {}
  Chan(Chan&& o) noexcept : ch_(std::exchange(o.ch_, nullptr)) {}
  Chan& operator=(Chan&& o) noexcept;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan();
  mox_shm_chan* raw() const { return ch_; }
  explicit operator bool() const { return ch_ != nullptr; }
  void reset();

 private:
  mox_shm_chan* ch_ = nullptr;
};

enum class Publish_result { Ok, Closed, Error };

struct Frame {
  uint32_t width = 0, height = 0;
  std::string payload;
};

std::optional<std::pair<Chan, std::string>> create();
std::optional<Chan> open(std::string_view name);
void close(Chan& ch);
void set_track_ack(Chan& ch, bool flag);
uint64_t last_seen_seq(const Chan& ch);
void ack_seq(Chan& ch, uint64_t seq);
void ack_last_seen(Chan& ch);
void bump_epoch(Chan& ch);
Publish_result publish_frame(Chan& ch, uint32_t width, uint32_t height, std::string_view payload);
// The newest frame not yet seen, copied out; the slot is held only for the copy.
std::optional<Frame> acquire(Chan& ch);
// False when the ring is full: the event is dropped.
bool push_input(Chan& ch, const ShmInputEvent& ev);
std::optional<ShmInputEvent> poll_input(Chan& ch);

}  // namespace Shm_chan
}  // namespace Mox_native_core
