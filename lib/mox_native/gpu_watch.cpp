/*
 * Notices a lost GPU device and moves the window to a new one, as a small state machine in
 * mox_win_gpu_check. While `lost` is false the call just polls the device; on a loss it drops the
 * device objects and goes straight on to a first attempt, and later calls try again once
 * next_try_ns has passed. mox_win_gpu_status turns the same state into text.
 */
#include "mox_native/gpu_watch.hpp"

#include "mox_native/win_ext.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace mox_native_detail;

namespace {

constexpr uint64_t kRetryNs = 2'000'000'000ull;

constexpr const char* kLostText = "GPU device lost: drawing is paused until a new device works";
constexpr const char* kRecoveredText = "GPU device was lost and has been recreated";

bool device_lost(mox_desktop_win* w) {
  if (!w->device || !w->instance) return false;
  w->instance.ProcessEvents();
  // The zero timeout makes this a poll that does not hold up the frame.
  return w->instance.WaitAny(w->device.GetLostFuture(), 0) == wgpu::WaitStatus::Success;
}

// The compositor's and the 3D renderer's device objects; CPU-side state (fonts, events) stays.
void drop_device(mox_desktop_win* w) {
  if (w->ext) wgpu3d_drop_device_objects(w->ext->wgpu3d);
  gpu_release_frame_objects(w);
  w->queue = nullptr;
  if (w->device) w->device.Destroy();
  w->device = nullptr;
  w->adapter = nullptr;
  if (w->instance) w->instance.ProcessEvents();
}

bool recreate_device(mox_desktop_win* w) {
  if (!w->instance) return false;
  w->adapter = request_window_adapter(w);
  if (!w->adapter) return false;
  w->device = request_device_sync(w->instance, w->adapter);
  if (!w->device) {
    w->adapter = nullptr;
    return false;
  }
  w->queue = w->device.GetQueue();
  w->inst_count = 0;
  configure_surface_or_offscreen(w);
  if (!gpu_init_frame_objects(w)) {
    // Clears the half-built state, so the next attempt starts from no device.
    drop_device(w);
    return false;
  }
  return true;
}

// Returns the full length even when the copy is cut: ten characters with cap 5 copy four, add a
// NUL and give 10.
size_t copy_out(std::string_view s, char* buf, size_t cap) {
  if (buf && cap > 0) {
    size_t n = std::min(s.size(), cap - 1);
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
  }
  return s.size();
}

}  // namespace

int mox_win_gpu_check(mox_desktop_win* w) {
  if (!w) return 0;
  mox_win_ext_t* ext = win_ext(w);
  if (!ext) return w->device ? 1 : 0;
  mox_gpu_watch_t& g = ext->watch;
  if (!g.lost) {
    if (!device_lost(w)) return w->device ? 1 : 0;
    g.lost = true;
    ++g.losses;
    g.notice.clear();
    g.next_try_ns = 0;
    drop_device(w);
  }
  uint64_t t = steady_now_ns();
  if (t < g.next_try_ns) return 0;
  // Set before the attempt, so a failed one also waits out the interval.
  g.next_try_ns = t + kRetryNs;
  if (!(g.recreate ? g.recreate(w) : recreate_device(w))) return 0;
  g.lost = false;
  ++g.recoveries;
  g.notice = kRecoveredText;
  return 1;
}

size_t mox_win_gpu_status(mox_desktop_win* w, char* buf, size_t cap) {
  if (!w || !w->ext) return copy_out("", buf, cap);
  mox_gpu_watch_t& g = w->ext->watch;
  if (g.lost) return copy_out(kLostText, buf, cap);
  // Taking the text out makes the notice appear once, even if the buffer was null or too small for
  // it.
  std::string notice = std::move(g.notice);
  g.notice.clear();
  return copy_out(notice, buf, cap);
}
