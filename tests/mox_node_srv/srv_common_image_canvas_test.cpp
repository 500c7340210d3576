/*
 * Checks that image bytes become a canvas of five primitives in a fixed order: caption, size
 * label, background fill, pixels and border. The sizes and positions are worked out by hand in the
 * table, so a change to the layout must be carried over to it.
 */
#include "mox_node_srv/srv_common/image_canvas.hpp"

#include <gtest/gtest.h>

#include <format>

using namespace Srv_common;
namespace cv = mox_workspace::canvas;

namespace {
// A binary PPM is a short text header and three raw bytes per pixel, so a valid image of any size
// needs no encoder.
std::string ppm(int w, int h) {
  std::string s = std::format("P6\n{} {}\n255\n", w, h);
  s.append(static_cast<std::size_t>(w) * h * 3, '\x80');
  return s;
}
}  // namespace

TEST(ImageCanvas, FitsFramesAndLabels) {
  struct Case {
    int w, h;
    // 1000x800 shrinks by 0.45 to 450x360, and the canvas adds 20 and 32. The 40x30 image is not
    // enlarged; its canvas is widened to 180, which centres it at (180 - 40) / 2 = 70.
    int dw, dh, cw, ch, x;
  } cases[] = {{1000, 800, 450, 360, 470, 392, 10}, {40, 30, 40, 30, 180, 62, 70}};
  for (const auto& c : cases) {
    auto canvas = build_image_canvas_core("  photo.png ", ppm(c.w, c.h), Theme::Dark);
    ASSERT_TRUE(canvas) << c.w;
    EXPECT_EQ(canvas->id, 1000);
    EXPECT_EQ(canvas->width, c.cw);
    EXPECT_EQ(canvas->height, c.ch);
    EXPECT_EQ(canvas->bg, static_cast<mox_workspace::Colour>(0x090909ff));
    ASSERT_EQ(canvas->prims.size(), 5u);
    auto& caption = std::get<cv::Text>(canvas->prims[0]);
    EXPECT_EQ(caption.text, "photo.png");
    auto& label = std::get<cv::Text>(canvas->prims[1]);
    std::string want_label = std::format("{}x{}", c.dw, c.dh);
    EXPECT_EQ(label.text, want_label);
    // Right-aligned at 7 units a character: "450x360" starts at 470 - 49 - 10 = 411.
    EXPECT_EQ(label.x, std::max(c.cw / 2, c.cw - 7 * static_cast<int>(want_label.size()) - 10));
    auto& fill = std::get<cv::Rect>(canvas->prims[2]);
    EXPECT_EQ(fill, (cv::Rect{c.x, 24, c.dw, c.dh, 2, static_cast<mox_workspace::Colour>(0x141414ff), 0}));
    auto& px = std::get<cv::Pixels>(canvas->prims[3]);
    EXPECT_EQ(px.rgba.size(), static_cast<std::size_t>(c.dw) * c.dh * 4);
    EXPECT_EQ(std::get<cv::Rect>(canvas->prims[4]).stroke, static_cast<mox_workspace::Colour>(0x2b2b2bff));
  }
}

TEST(ImageCanvas, CaptionsThemesAndRejects) {
  auto long_cap = build_image_canvas_core(std::string(60, 'c'), ppm(4, 4), Theme::Light, 7);
  ASSERT_TRUE(long_cap);
  // A cut caption is 52 characters long, dots included.
  EXPECT_EQ(std::get<cv::Text>(long_cap->prims[0]).text, std::string(49, 'c') + "...");
  EXPECT_EQ(long_cap->id, 7);
  EXPECT_EQ(long_cap->bg, static_cast<mox_workspace::Colour>(0xf8f9faff));
  auto blank = build_image_canvas_core("   ", ppm(4, 4), Theme::Dark);
  ASSERT_TRUE(blank);
  EXPECT_EQ(std::get<cv::Text>(blank->prims[0]).text, "Image");
  EXPECT_FALSE(build_image_canvas_core("x", "not an image"));
}
