#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/win_readback.hpp"

#include <gtest/gtest.h>

TEST(Compositor, Smoke) {
  mox_desktop_win* w = mox_win_open(nullptr, 200, 100, 1);
  ASSERT_NE(w, nullptr);
  mox_win_clear(w, 0x102030);
  mox_win_fill_round_rect(w, 10, 10, 50, 30, 0, 0xFF0000FF, 0);
  mox_win_draw_text_sized(w, MOX_FONT_SANS, 20, 80, 20, 0, 0xFFFFFFFF, "Hello");
  mox_win_present(w);
  auto rb = mox_win_read_back(w);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->rgba(2, 2), (std::array<int, 4>{0x10, 0x20, 0x30, 255}));
  EXPECT_EQ(rb->rgba(30, 20), (std::array<int, 4>{255, 0, 0, 255}));
  mox_win_close(w);
}
