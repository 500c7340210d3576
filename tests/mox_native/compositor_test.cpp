// Headless compositor: frames are rendered into the offscreen target on the real GPU driver (lavapipe)
// and read back; pixels at chosen points are compared, not whole images.
#include "desktop_win.hpp"
#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/win_internal.hpp"
#include "mox_native/win_readback.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using Px = std::array<int, 4>;

constexpr uint32_t kBg = 0x102030;
constexpr Px kBgPx{0x10, 0x20, 0x30, 255};

using Mox_native_test::Win;

Win open_headless(int w = 200, int h = 120) { return Win(mox_win_open(nullptr, w, h, 1)); }

Mox_readback frame(mox_desktop_win* w) {
  mox_win_present(w);
  auto rb = mox_win_read_back(w);
  EXPECT_TRUE(rb.has_value());
  if (rb) return *rb;
  // A frame that could not be read back reads as transparent black, so that the probes fail
  // instead of reading past an empty image.
  Mox_readback none;
  mox_win_dimensions(w, &none.width, &none.height);
  none.bgra.assign(std::size_t(none.width) * std::size_t(none.height) * 4, 0);
  return none;
}

struct Probe {
  int x, y;
  Px want;
  const char* what;
};

void expect_pixels(const Mox_readback& rb, std::initializer_list<Probe> probes) {
  for (const auto& p : probes) EXPECT_EQ(rb.rgba(p.x, p.y), p.want) << p.what << " at " << p.x << "," << p.y;
}

}  // namespace

TEST(Compositor, HeadlessOpensOnTheOffscreenTarget) {
  Win w = open_headless();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->headless);
  EXPECT_FALSE(w->sdl_inited);
  ASSERT_TRUE(w->device);
  EXPECT_EQ(w->offscreen_tex.GetFormat(), wgpu::TextureFormat::BGRA8Unorm);
  EXPECT_EQ(w->inst_cap, 16384u);

  Win clamped(mox_win_open(nullptr, 10, 99999, 1));
  ASSERT_TRUE(clamped);
  int cw = 0, ch = 0;
  mox_win_dimensions(clamped.get(), &cw, &ch);
  EXPECT_EQ(cw, 64);
  EXPECT_EQ(ch, 4320);
  mox_win_ev_t ev;
  EXPECT_EQ(mox_win_poll_event(clamped.get(), &ev), 0);

  mox_win_dimensions(nullptr, &cw, &ch);
  EXPECT_EQ(cw, 0);
  EXPECT_EQ(ch, 0);
}

TEST(Compositor, RectanglesRoundedRectanglesAndBorders) {
  Win w = open_headless();
  ASSERT_TRUE(w);
  // Only the low 24 bits of the clear colour count.
  mox_win_clear(w.get(), 0xFF000000u | kBg);
  mox_win_fill_round_rect(w.get(), 10, 10, 40, 20, 0, 0xFF0000FF, 0);
  // Radius 8 with a green one-pixel ring inside the edge.
  mox_win_fill_round_rect(w.get(), 60, 10, 40, 40, 8, 0x0000FFFF, 0x00FF00FF);
  // Transparent border: no ring, the whole rectangle is the fill.
  mox_win_fill_round_rect(w.get(), 110, 10, 20, 20, 0, 0xFFFFFFFF, 0x00FF0000);
  // Transparent fill with a visible border: only the ring.
  mox_win_fill_round_rect(w.get(), 140, 10, 30, 30, 0, 0xFFFFFF00, 0xFF00FFFF);
  // A 1 x 1 rectangle covers one pixel.
  mox_win_fill_round_rect(w.get(), 5, 100, 1, 1, 0, 0xFFFF00FF, 0);
  // Radius 100 in a 20 x 10 box is a pill of radius 5.
  mox_win_fill_round_rect(w.get(), 10, 60, 20, 10, 100, 0xFFFFFFFF, 0);
  // Nothing for empty sizes.
  mox_win_fill_round_rect(w.get(), 0, 0, 0, 10, 0, 0xFFFFFFFF, 0);
  mox_win_fill_round_rect(w.get(), 0, 0, 10, -1, 0, 0xFFFFFFFF, 0);
  auto rb = frame(w.get());
  expect_pixels(rb, {
                        {2, 2, kBgPx, "background"},
                        {10, 10, {255, 0, 0, 255}, "rect top-left pixel"},
                        {49, 29, {255, 0, 0, 255}, "rect bottom-right pixel"},
                        {50, 20, kBgPx, "right of rect"},
                        {30, 30, kBgPx, "below rect"},
                        {80, 30, {0, 0, 255, 255}, "rounded fill"},
                        {80, 10, {0, 255, 0, 255}, "border ring top"},
                        {60, 30, {0, 255, 0, 255}, "border ring left"},
                        {60, 10, kBgPx, "cut corner"},
                        {120, 20, {255, 255, 255, 255}, "fill without border"},
                        {110, 10, {255, 255, 255, 255}, "edge without border"},
                        {155, 25, kBgPx, "transparent fill"},
                        {140, 25, {255, 0, 255, 255}, "ring of transparent fill"},
                        {5, 100, {255, 255, 0, 255}, "1x1 rect"},
                        {6, 100, kBgPx, "beside 1x1"},
                        {5, 101, kBgPx, "below 1x1"},
                        {20, 65, {255, 255, 255, 255}, "pill centre"},
                        {10, 60, kBgPx, "pill corner"},
                        {15, 65, {255, 255, 255, 255}, "pill inside the left cap"},
                    });
}

TEST(Compositor, LinesAndClip) {
  Win w = open_headless();
  ASSERT_TRUE(w);
  mox_win_clear(w.get(), kBg);
  mox_win_draw_line(w.get(), 10, 5, 20, 5, 0xFFFFFFFF);
  mox_win_draw_line(w.get(), 20, 8, 10, 8, 0xFFFFFFFF);
  mox_win_draw_line(w.get(), 40, 5, 40, 15, 0x00FF00FF);
  mox_win_draw_line(w.get(), 0, 30, 0, 40, 0xFFFFFF00);  // alpha 0: nothing
  mox_win_draw_line_ex(w.get(), 60, 20, 100, 60, 3.0f, 0xFF0000FF);
  mox_win_draw_line_ex(w.get(), 120, 60, 190, 60, 100.0f, 0x0000FFFF);  // capped at 48 wide
  // A clip cuts a rectangle exactly at its edge; a zero-size clip culls.
  mox_win_set_clip(w.get(), 10, 100, 15, 100);
  mox_win_fill_round_rect(w.get(), 0, 100, 60, 10, 0, 0xFFFF00FF, 0);
  mox_win_set_clip(w.get(), 50, 100, 0, 0);
  uint32_t before = w->inst_count;
  mox_win_fill_round_rect(w.get(), 40, 100, 60, 10, 0, 0xFFFF00FF, 0);
  EXPECT_EQ(w->inst_count, before);
  auto rb = frame(w.get());
  Px white{255, 255, 255, 255};
  expect_pixels(rb, {
                        {10, 5, white, "line start"},
                        {19, 5, white, "line end"},
                        {9, 5, kBgPx, "before line"},
                        {20, 5, kBgPx, "after line"},
                        {10, 8, white, "reversed line start"},
                        {19, 8, white, "reversed line end"},
                        {20, 8, kBgPx, "after reversed line"},
                        {40, 5, {0, 255, 0, 255}, "vertical line"},
                        {40, 14, {0, 255, 0, 255}, "vertical line end"},
                        {41, 10, kBgPx, "beside vertical line"},
                        {0, 35, kBgPx, "transparent line"},
                        {80, 40, {255, 0, 0, 255}, "thick diagonal centre"},
                        {90, 30, kBgPx, "off the diagonal"},
                        {150, 60, {0, 0, 255, 255}, "wide line"},
                        {150, 37, {0, 0, 255, 255}, "wide line inside 24"},
                        {150, 33, kBgPx, "wide line outside 24"},
                        {9, 105, kBgPx, "left of clip"},
                        {10, 105, {255, 255, 0, 255}, "clip left edge"},
                        {24, 105, {255, 255, 0, 255}, "clip right edge"},
                        {25, 105, kBgPx, "right of clip"},
                    });
}

TEST(Compositor, ImagesFromTheRgbaAtlas) {
  Win w = open_headless();
  ASSERT_TRUE(w);
  // 4 x 4 image: red, green, blue quadrants and a transparent one.
  std::vector<uint8_t> img(4 * 4 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = &img[size_t(y * 4 + x) * 4];
      int q = (y / 2) * 2 + x / 2;
      const uint8_t colours[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {0, 0, 0, 0}};
      std::copy_n(colours[q], 4, p);
    }
  mox_win_clear(w.get(), kBg);
  mox_win_blit_rgba(w.get(), 20, 20, 40, 40, 4, 4, img.data(), img.size());
  auto rb = frame(w.get());
  expect_pixels(rb, {
                        {30, 30, {255, 0, 0, 255}, "red quadrant"},
                        {50, 30, {0, 255, 0, 255}, "green quadrant"},
                        {30, 50, {0, 0, 255, 255}, "blue quadrant"},
                        {50, 50, kBgPx, "transparent quadrant discarded"},
                        {19, 30, kBgPx, "left of image"},
                    });
}

TEST(Compositor, LogicalPixelsScaleToPhysicalOnes) {
  Win w = open_headless();
  ASSERT_TRUE(w);
  w->dpi_scale = 2.0f;  // as on a 2x display
  mox_win_clear(w.get(), kBg);
  mox_win_fill_round_rect(w.get(), 5, 5, 1, 1, 0, 0xFFFFFFFF, 0);
  mox_win_set_clip(w.get(), 20, 0, 10, 50);
  mox_win_fill_round_rect(w.get(), 0, 10, 80, 5, 0, 0xFF0000FF, 0);
  EXPECT_EQ(w->clip_x0, 40);
  EXPECT_EQ(w->clip_x1, 60);
  auto rb = frame(w.get());
  Px white{255, 255, 255, 255};
  expect_pixels(rb, {
                        {10, 10, white, "1x1 logical is 2x2 physical"},
                        {11, 11, white, "1x1 logical is 2x2 physical"},
                        {12, 10, kBgPx, "beside it"},
                        {39, 25, kBgPx, "left of the scaled clip"},
                        {40, 25, {255, 0, 0, 255}, "scaled clip left edge"},
                        {59, 29, {255, 0, 0, 255}, "scaled clip right edge"},
                        {60, 25, kBgPx, "right of the scaled clip"},
                    });
}

TEST(Compositor, InstanceArrayGrowsToItsLimit) {
  Win w = open_headless(64, 64);
  ASSERT_TRUE(w);
  mox_win_clear(w.get(), kBg);
  for (int i = 0; i < 262144 + 10; ++i) mox_win_fill_round_rect(w.get(), 0, 0, 1, 1, 0, 0xFFFFFFFF, 0);
  EXPECT_EQ(w->inst_count, 262144u);
  EXPECT_EQ(w->inst_cap, 262144u);
  EXPECT_EQ(w->inst_gpu_buf.GetSize(), 262144u * 96u);
  auto rb = frame(w.get());
  EXPECT_EQ(rb.rgba(0, 0), (Px{255, 255, 255, 255}));
  // Clearing starts an empty frame.
  mox_win_clear(w.get(), kBg);
  EXPECT_EQ(w->inst_count, 0u);
  rb = frame(w.get());
  EXPECT_EQ(rb.rgba(0, 0), kBgPx);
}

TEST(Compositor, AnOffscreenFrameIsPendingUntilTheGpuHasDrawnItAndTheNextWaitsForIt) {
  // Nothing paces the offscreen target as a display paces a window: the window says whether the
  // frame presented last is still being drawn, and a frame presented regardless waits for it, so
  // that frames presented faster than the GPU draws them do not queue up without end.
  Win w = open_headless(64, 64);
  ASSERT_TRUE(w);
  EXPECT_EQ(mox_win_frame_pending(w.get()), 0) << "nothing presented yet";
  mox_win_clear(w.get(), kBg);
  mox_win_present(w.get());
  EXPECT_TRUE(w->frame_pending);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mox_win_frame_pending(w.get()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(mox_win_frame_pending(w.get()), 0) << "the GPU never finished the frame";
  // Back to back, each a colour of its own: every one is drawn, the last is what stays.
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x804020};
  for (uint32_t c : colours) {
    mox_win_clear(w.get(), c);
    mox_win_fill_round_rect(w.get(), 0, 0, 8, 8, 0, (c << 8) | 0xFF, 0);
    mox_win_present(w.get());
    EXPECT_TRUE(w->frame_pending);
  }
  auto rb = mox_win_read_back(w.get());
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->rgba(32, 32), (Px{0x80, 0x40, 0x20, 255}));
  EXPECT_EQ(mox_win_frame_pending(nullptr), 0);
}

TEST(Compositor, NullWindowIsIgnored) {
  mox_win_clear(nullptr, 0);
  mox_win_set_clip(nullptr, 0, 0, 1, 1);
  mox_win_fill_round_rect(nullptr, 0, 0, 1, 1, 0, 1, 1);
  mox_win_draw_line(nullptr, 0, 0, 1, 1, 0xFF);
  mox_win_present(nullptr);
  mox_win_blit_rgba(nullptr, 0, 0, 1, 1, 1, 1, nullptr, 0);
  mox_win_close(nullptr);
  EXPECT_EQ(mox_win_rgba_upload_count(nullptr), 0u);
  EXPECT_EQ(mox_win_draw_text_sized(nullptr, 0, 13, 0, 0, 0, 0xFFFFFFFF, "abc"), 0);
  EXPECT_FALSE(mox_win_read_back(nullptr));
}
