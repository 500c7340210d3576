// Headless open when the machine's GPU driver cannot be loaded (the Vulkan loader is pointed at no
// driver): the window falls back to Dawn's Null back end or to no GPU at all, and still works.
#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/win_internal.hpp"
#include "mox_native/win_readback.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

TEST(HeadlessFallback, OpensAndDrawsWithoutTheDriver) {
  // Read by the Vulkan loader when Dawn first asks for an adapter.
  setenv("VK_DRIVER_FILES", "/nonexistent/icd.json", 1);
  setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
  mox_desktop_win* w = mox_win_open(nullptr, 100, 80, 1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->inst_cap, 16384u);
  if (w->adapter) {
    wgpu::AdapterInfo info;
    w->adapter.GetInfo(&info);
    EXPECT_EQ(info.backendType, wgpu::BackendType::Null) << "the real driver was still found";
  }
  std::printf("fallback: %s\n", w->device ? "Null back end" : "no GPU");
  mox_win_clear(w, 0x000000);
  mox_win_fill_round_rect(w, 0, 0, 10, 10, 0, 0xFFFFFFFF, 0);
  int adv = mox_win_draw_text_sized(w, MOX_FONT_SANS, 16, 0, 20, 0, 0xFFFFFFFF, "still measured");
  EXPECT_GT(adv, 0);
  EXPECT_GT(w->inst_count, 1u);
  unsigned char px[16] = {};
  mox_win_blit_rgba(w, 0, 0, 2, 2, 2, 2, px, sizeof px);
  EXPECT_EQ(mox_win_rgba_upload_count(w), 1u);
  mox_win_present(w);
  mox_win_close(w);
}
