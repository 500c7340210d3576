// A lost GPU device on the headless window: noticed at frame start, reported, survived without GPU
// drawing while no new device works, and replaced so that frames and scenes draw again.
#include "mox_native/gpu_watch.hpp"

#include "mgpu_builder.hpp"
#include "mox_native/mox_native.hpp"
#include "mox_native/wgpu3d.hpp"
#include "mox_native/win_ext.hpp"
#include "mox_native/win_readback.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mgpu_test;

std::string keyed_scene() {
  Scene s;
  s.clear = 0x00ff00ff;
  Draw d;
  d.preset = 1;
  d.flags = 0;
  d.mesh_key = 5;
  d.vbo = vertex({-1, -1, 0}, {0, 0, 1}, {0, 0}, {1, 1, 1, 1}) + vertex({3, -1, 0}, {0, 0, 1}, {0, 0}, {1, 1, 1, 1}) +
          vertex({-1, 3, 0}, {0, 0, 1}, {0, 0}, {1, 1, 1, 1});
  s.draws.push_back(d);
  return s.bytes();
}

// One frame through the typed interface: a red rectangle and a scene; the pixels of both.
std::pair<std::array<int, 4>, std::array<int, 4>> draw_frame(const Mox_native::WindowHandle& h,
                                                             const std::string& scene) {
  using namespace Mox_native;
  clear(h, 0x000000);
  fill_round_rect(h, 0, 0, 20, 20, 0, int32_t(0xff0000ffu), 0);
  EXPECT_EQ(draw_wgpu_scene(h, 40, 0, 20, 20, scene), "");
  present(h);
  auto rb = mox_win_read_back(h.get());
  if (!rb) return {};
  return {rb->rgba(10, 10), rb->rgba(50, 10)};
}

}  // namespace

TEST(GpuWatch, ALostDeviceIsReportedAndReplaced) {
  auto opened = Mox_native::open_window("", 100, 60, true);
  ASSERT_TRUE(opened);
  Mox_native::WindowHandle h = *opened;
  mox_desktop_win* w = h.get();
  ASSERT_TRUE(w->device);
  const std::array<int, 4> red{255, 0, 0, 255}, white{255, 255, 255, 255};
  std::string scene = keyed_scene();
  EXPECT_EQ(draw_frame(h, scene), std::pair(red, white));
  EXPECT_EQ(Mox_native::gpu_status(h), "");

  // While no new device can be made the window goes on: frames build and present does nothing.
  w->ext->watch.recreate = [](mox_desktop_win*) { return false; };
  w->device.ForceLoss(wgpu::DeviceLostReason::Unknown, "lost by the test");
  EXPECT_EQ(mox_win_gpu_check(w), 0);
  EXPECT_FALSE(w->device);
  EXPECT_EQ(Mox_native::gpu_status(h), "GPU device lost: drawing is paused until a new device works");
  Mox_native::clear(h, 0);
  Mox_native::fill_round_rect(h, 0, 0, 20, 20, 0, int32_t(0xff0000ffu), 0);
  EXPECT_EQ(Mox_native::draw_wgpu_scene(h, 40, 0, 20, 20, scene), "scene not drawn: no GPU device");
  Mox_native::present(h);
  EXPECT_EQ(Mox_native::poll_event(h), std::nullopt);
  // The keyed mesh went with the device: producers are told to send it again.
  EXPECT_EQ(mox_win_wgpu3d_evict_gen(w), 1u);
  // Retries wait their turn.
  w->ext->watch.recreate = nullptr;
  EXPECT_EQ(mox_win_gpu_check(w), 0);

  w->ext->watch.next_try_ns = 0;
  EXPECT_EQ(draw_frame(h, scene), std::pair(red, white)) << "the frame's check made a new device";
  EXPECT_TRUE(w->device);
  EXPECT_EQ(Mox_native::gpu_status(h), "GPU device was lost and has been recreated");
  EXPECT_EQ(Mox_native::gpu_status(h), "") << "the notice is given once";
  EXPECT_EQ(w->ext->watch.losses, 1u);
  EXPECT_EQ(w->ext->watch.recoveries, 1u);

  // A loss with a new device at hand is replaced within the same check.
  w->device.ForceLoss(wgpu::DeviceLostReason::Unknown, "lost again");
  EXPECT_EQ(draw_frame(h, scene), std::pair(red, white));
  EXPECT_EQ(w->ext->watch.recoveries, 2u);
}
