// The RGBA image atlas on a headless window: the content cache, its overflow into the per-frame half,
// downscaling of large sources, and the checks made before any byte of an image is read.
#include "desktop_win.hpp"
#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/win_internal.hpp"
#include "mox_native/win_readback.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Mox_native_test::Win;

// Packs rgba as 0xRRGGBBAA, most significant byte first, so 0x336699FF becomes the bytes 33 66 99
// FF in every pixel. The readback checks below rely on this order.
std::vector<uint8_t> solid(int w, int h, uint32_t rgba) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = uint8_t(rgba >> 24);
    px[i + 1] = uint8_t(rgba >> 16);
    px[i + 2] = uint8_t(rgba >> 8);
    px[i + 3] = uint8_t(rgba);
  }
  return px;
}

void blit(mox_desktop_win* w, int x, int y, int dw, int dh, int sw, int sh, const std::vector<uint8_t>& px) {
  mox_win_blit_rgba(w, x, y, dw, dh, sw, sh, px.data(), px.size());
}

// Adds the occupied flags as 0 or 1, so entries left free in the cache do not count.
int cache_entries(const mox_desktop_win* w) {
  int n = 0;
  for (const auto& e : w->rgba_cache) n += e.occupied;
  return n;
}

}  // namespace

TEST(ImageAtlas, SameImageIsUploadedOnce) {
  Win w(mox_win_open(nullptr, 300, 200, 1));
  ASSERT_TRUE(w);
  auto img = solid(100, 100, 0x336699FF);
  mox_win_clear(w.get(), 0);
  blit(w.get(), 0, 0, 100, 100, 100, 100, img);
  // The same pixels go to a second place at half the size. The destination is not part of what
  // identifies a cached image, so this blit must not upload again.
  blit(w.get(), 120, 0, 50, 50, 100, 100, img);
  mox_win_present(w.get());
  mox_win_clear(w.get(), 0);
  blit(w.get(), 0, 0, 100, 100, 100, 100, img);
  // The upload count runs on across frames while inst_count starts again at each clear. One upload
  // after three blits therefore shows that the cached copy outlived the first frame.
  EXPECT_EQ(mox_win_rgba_upload_count(w.get()), 1u);
  EXPECT_EQ(w->inst_count, 1u);

  // Same bytes, other dimensions: another entry.
  blit(w.get(), 0, 0, 100, 100, 50, 200, img);
  // 100 x 100, 50 x 200 and 200 x 50 are all 10000 pixels, so the same 40000 bytes are a valid
  // buffer for each. Without the dimensions in the cache lookup, these two would wrongly reuse the
  // first entry.
  blit(w.get(), 0, 0, 100, 100, 200, 50, img);
  EXPECT_EQ(mox_win_rgba_upload_count(w.get()), 3u);
  EXPECT_EQ(cache_entries(w.get()), 3);

  mox_win_present(w.get());
  auto rb = mox_win_read_back(w.get());
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->rgba(50, 50), (std::array<int, 4>{0x33, 0x66, 0x99, 255}));
}

TEST(ImageAtlas, ChecksBeforeReading) {
  Win w(mox_win_open(nullptr, 300, 200, 1));
  ASSERT_TRUE(w);
  mox_win_clear(w.get(), 0);
  auto img = solid(10, 10, 0xFFFFFFFF);
  struct Case {
    const char* what;
    int x, y, dw, dh, sw, sh;
    size_t len;
  } cases[] = {
      {"one byte short", 0, 0, 10, 10, 10, 10, img.size() - 1},
      {"zero destination width", 0, 0, 0, 10, 10, 10, img.size()},
      {"negative destination height", 0, 0, 10, -5, 10, 10, img.size()},
      {"zero source width", 0, 0, 10, 10, 0, 10, img.size()},
      {"source wider than 16384", 0, 0, 10, 10, 16385, 1, img.size()},
      {"negative source height", 0, 0, 10, 10, 10, -10, img.size()},
      {"outside the clip", 400, 0, 10, 10, 10, 10, img.size()},
      {"above the window", 0, -20, 10, 10, 10, 10, img.size()},
  };
  // The cases share one window and its counters are never reset between them, so one blit that
  // slips through also fails every case after it. The first failing message names the culprit.
  for (const auto& c : cases) {
    mox_win_blit_rgba(w.get(), c.x, c.y, c.dw, c.dh, c.sw, c.sh, img.data(), c.len);
    EXPECT_EQ(w->inst_count, 0u) << c.what;
    EXPECT_EQ(mox_win_rgba_upload_count(w.get()), 0u) << c.what;
  }
  // The length is exactly 10 x 10 x 4, so the length check alone would let this through; the null
  // pointer itself has to be refused.
  mox_win_blit_rgba(w.get(), 0, 0, 10, 10, 10, 10, nullptr, 400);
  EXPECT_EQ(w->inst_count, 0u);
  // A longer buffer is fine: only width x height x 4 bytes are read.
  auto longer = img;
  longer.resize(img.size() + 17);
  blit(w.get(), 0, 0, 10, 10, 10, 10, longer);
  EXPECT_EQ(w->inst_count, 1u);
}

TEST(ImageAtlas, LargeSourcesAreScaledDown) {
  Win w(mox_win_open(nullptr, 300, 200, 1));
  ASSERT_TRUE(w);
  mox_win_clear(w.get(), 0);
  // Left half red, right half blue; the scaled copy keeps that split.
  std::vector<uint8_t> img(size_t(8000) * 1000 * 4);
  for (size_t y = 0; y < 1000; ++y)
    for (size_t x = 0; x < 8000; ++x) {
      // Only red, blue and alpha are written; green keeps the zero that the vector was filled
      // with.
      uint8_t* p = &img[(y * 8000 + x) * 4];
      p[0] = x < 4000 ? 255 : 0;
      p[2] = x < 4000 ? 0 : 255;
      p[3] = 255;
    }
  blit(w.get(), 0, 0, 200, 100, 8000, 1000, img);
  ASSERT_EQ(cache_entries(w.get()), 1);
  for (const auto& e : w->rgba_cache) {
    if (!e.occupied) continue;
    // The width comes down from 8000 to 4092 and the height follows in proportion: 1000 x 4092 /
    // 8000 is 511.5, which is cut to 511.
    EXPECT_EQ(e.w, 4092);
    EXPECT_EQ(e.h, 511);
  }
  mox_win_present(w.get());
  auto rb = mox_win_read_back(w.get());
  ASSERT_TRUE(rb);
  // The destination is 200 pixels wide, so the colour split falls at x = 100. The samples at 50
  // and 150 lie well away from it, where filtering cannot mix the two colours.
  EXPECT_EQ(rb->rgba(50, 50), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(rb->rgba(150, 50), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST(ImageAtlas, OverflowingTheCacheUsesTheScratchHalfThenStartsAfresh) {
  Win w(mox_win_open(nullptr, 300, 200, 1));
  ASSERT_TRUE(w);
  // Four 2000 x 1000 images fill the cached half; the fifth goes to the per-frame half.
  std::vector<std::vector<uint8_t>> imgs;
  // The shifted index is added to the red byte, giving 0x10 to 0x14. The contents must differ, or
  // the images would share one cache entry and never fill the atlas.
  for (int i = 0; i < 5; ++i) imgs.push_back(solid(2000, 1000, 0x101010FFu + (uint32_t(i) << 24)));
  auto draw_all = [&] {
    mox_win_clear(w.get(), 0);
    // Squares of 40 pixels at steps of 50 do not overlap, so each image can be sampled by itself;
    // the fifth covers x from 200 to 239.
    for (int i = 0; i < 5; ++i) blit(w.get(), i * 50, 0, 40, 40, 2000, 1000, imgs[size_t(i)]);
  };
  draw_all();
  EXPECT_EQ(w->inst_count, 5u) << "the overflowing image is still drawn";
  EXPECT_EQ(cache_entries(w.get()), 4);
  // Overflow only marks the cache for a reset. The four cached images are still needed by
  // instances already queued in this frame, so the entries stay until the next one.
  EXPECT_TRUE(w->rgba_static_reset_pending);
  EXPECT_EQ(mox_win_rgba_upload_count(w.get()), 5u);
  mox_win_present(w.get());
  auto rb = mox_win_read_back(w.get());
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->rgba(220, 20), (std::array<int, 4>{0x10 + 4, 0x10, 0x10, 255})) << "from the scratch half";

  // Next frame: the cache was wiped, every image is uploaded again.
  draw_all();
  // Five uploads from the first frame and five from this one. A cache that had kept its four
  // entries would give fewer.
  EXPECT_EQ(mox_win_rgba_upload_count(w.get()), 10u);
  EXPECT_EQ(w->inst_count, 5u);
}
