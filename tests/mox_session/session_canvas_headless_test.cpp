// Canvases drawn through the typed window interface into a real headless window (GPU driver
// lavapipe) and read back: pixels at chosen points, not whole images.
#include "mox_session/session_canvas.hpp"

#include "../mox_native/mgpu_builder.hpp"
#include "mox_native/win_readback.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

using namespace Session_canvas;
using namespace Mox_native;
namespace cv = mox_workspace::canvas;
using mox_workspace::HitboxKind;
using Px = std::array<int, 4>;

// Passed to clear() as 0xRRGGBB without an alpha byte, so the check outside the canvas spells the
// same black 0x000000ff.
constexpr int32_t kClear = 0x000000;

// Unpacks 0xRRGGBBAA into channels and sets alpha to 255: 0x4589ffff gives {69, 137, 255, 255}.
Px px_of(uint32_t rgba) { return {int(rgba >> 24), int((rgba >> 16) & 0xff), int((rgba >> 8) & 0xff), 255}; }

// Compares red, green and blue separately and ignores alpha; a tolerance of 0 demands an exact
// match.
void expect_near(const Mox_readback& rb, int x, int y, Px want, int tol, const std::string& what) {
  const Px got = rb.rgba(x, y);
  for (int i = 0; i < 3; ++i)
    EXPECT_LE(std::abs(got[size_t(i)] - want[size_t(i)]), tol)
        << what << " at " << x << "," << y << ": got " << got[0] << "," << got[1] << "," << got[2];
}

// The constructor can only record a failed opening, since ASSERT macros do not work in
// constructors, so each test must assert is_open() before it draws.
struct Headless {
  WindowHandle h;
  Headless(int w, int hgt) {
    auto opened = native_ops().open_window("canvas", w, hgt, true);
    EXPECT_TRUE(opened);
    if (opened) h = *opened;
  }
  Win win() const { return Win{native_ops(), h}; }
  // Presents before reading back, so call it once drawing is complete. A failed readback is
  // recorded and yields a default Mox_readback.
  Mox_readback frame() const {
    native_ops().present(h);
    auto rb = mox_win_read_back(h.get());
    EXPECT_TRUE(rb.has_value());
    return rb ? *rb : Mox_readback{};
  }
};

TEST(SessionCanvasHeadless, EveryPrimitiveOnScreen) {
  Headless w(240, 160);
  ASSERT_TRUE(w.h.is_open());
  mgpu_test::Scene scene;
  scene.clear = 0x203040ff;
  const std::string blue4(2 * 2 * 4, '\0');
  std::string blue = blue4;
  // Sets only the third and fourth byte of each RGBA pixel, which turns the four zeroed pixels
  // opaque blue.
  for (size_t i = 0; i < blue.size(); i += 4) {
    blue[i + 2] = char(0xff);
    blue[i + 3] = char(0xff);
  }
  // Item positions are relative to the canvas, which is drawn at (10, 10), so the checks below add
  // 10 to each: the rect covers x 20 to 60 and y 20 to 50 in the window.
  const Canvas c = cv::create(
      1, 200, 120, Colour(0x202020ffu),
      {cv::Rect{10, 10, 40, 30, 0, Colour(0xff0000ffu), 0}, cv::Line{60, 10, 60, 50, 1.0, Colour(0x00ff00ffu)},
       cv::Text{100, 10, mox_workspace::CanvasTextStyle::Sans_bold, 16, Colour(0xffffffffu), "MMMM"},
       cv::Pixels{10, 60, 20, 20, 2, 2, blue}, cv::Wgpu{60, 60, 30, 30, scene.bytes()},
       cv::Hitbox{150, 90, 20, 20, HitboxKind::Exec, "Run"},
       cv::Ui_fx{"progress", "p", 110, 60, 80, 10, 0, 500, Colour(0x393939ffu), 0, 0, 0, Colour(0x4589ffffu), ""}});
  // The environment keeps a pointer to this object, so it must outlive the draw call.
  Widget_anims anims;
  UiEnv env{Viewer_id(1), 0, 0.016, 1, -100, -100, false, {}, false, 1.0, {}, &anims};
  // Counts calls of the hitbox callback; the one expected comes from the Hitbox item, so the
  // progress bar must not register any.
  int hits = 0;
  native_ops().clear(w.h, kClear);
  draw_canvas([&](int, int, int, int, HitboxKind, const std::string&) { ++hits; }, {}, &env, w.win(),
              Session_theme::dark_palette, 10, 10, 200, 0, 160, c);
  const Mox_readback rb = w.frame();
  ASSERT_EQ(rb.width, 240);
  EXPECT_EQ(hits, 1);
  expect_near(rb, 5, 5, px_of(0x000000ff), 0, "outside the canvas");
  expect_near(rb, 200, 120, px_of(0x202020ff), 0, "canvas background");
  expect_near(rb, 10, 100, px_of(0x262626ff), 0, "hairline border");
  expect_near(rb, 40, 35, px_of(0xff0000ff), 0, "rect");
  expect_near(rb, 70, 40, px_of(0x00ff00ff), 8, "line");
  // The centre of the block, where the four source pixels meet; all are the same blue, so scaling
  // cannot change the result.
  expect_near(rb, 30, 80, px_of(0x0000ffff), 2, "pixel block");
  expect_near(rb, 85, 85, px_of(0x203040ff), 2, "3D scene");
  // A value of 500 fills half of the 80 px, from x 120 to 160, so 130 is filled and 190 is not.
  expect_near(rb, 130, 75, px_of(0x4589ffff), 0, "progress fill");
  expect_near(rb, 190, 75, px_of(0x393939ffu), 0, "progress track");
  // Counts pixels much lighter than the 0x20 background instead of matching glyph shapes, which
  // keeps the check independent of exact rasterisation.
  int bright = 0;
  for (int y = 20; y < 40; ++y)
    for (int x = 110; x < 170; ++x) bright += rb.rgba(x, y)[0] > 160;
  EXPECT_GT(bright, 20) << "the text left glyphs";
}

// These colours serve both as widget input and as expected pixels. The initialisers are
// positional, so a new field must keep the order in step.
struct Theme_colours {
  const char* name;
  Session_theme::Palette palette;
  Colour canvas_bg, btn_bg, btn_fg, track_off, track_on, box_bg, box_on, bar_track, focus;
};

TEST(SessionCanvasHeadless, WidgetSetInBothThemes) {
  const Theme_colours themes[] = {
      {"dark", Session_theme::dark_palette, Colour(0x161616ffu), Colour(0x0f62feffu), Colour(0xffffffffu),
       Colour(0x393939ffu), Colour(0x24a148ffu), Colour(0x262626ffu), Colour(0x4589ffffu), Colour(0x393939ffu),
       Colour(0x4589ffffu)},
      {"light", Session_theme::light_palette, Colour(0xffffffffu), Colour(0x0f62feffu), Colour(0xffffffffu),
       Colour(0xc6c6c6ffu), Colour(0x198038ffu), Colour(0xf4f4f4ffu), Colour(0x0f62feffu), Colour(0xe0e0e0ffu),
       Colour(0x0f62feffu)},
  };
  for (const auto& t : themes) {
    Headless w(240, 120);
    ASSERT_TRUE(w.h.is_open());
    // Fills the colour slots by position, with bg used twice. The progress bar takes its fill from
    // the focus slot, as the test above shows by leaving the active slot 0.
    auto ui = [&](std::string role, std::string key, int x, int y, int wd, int ht, int flags, int aux, Colour bg,
                  Colour active, std::string label) {
      return cv::Ui_fx{std::move(role), std::move(key), x, y, wd, ht, flags, aux, bg, bg, active, t.btn_fg,
                       t.focus, std::move(label)};
    };
    // Flag 1 switches the toggle and checkbox on; 250 is the progress in thousandths.
    const Canvas c = cv::create(1, 220, 100, t.canvas_bg,
                                {ui("btn", "save", 10, 10, 80, 28, 0, 0, t.btn_bg, t.btn_bg, "Save"),
                                 ui("toggle", "wifi", 100, 10, 100, 20, 1, 0, t.track_off, t.track_on, "Wifi"),
                                 ui("checkbox", "agree", 10, 50, 100, 20, 1, 0, t.box_bg, t.box_on, "Agree"),
                                 ui("progress", "load", 120, 60, 80, 8, 0, 250, t.bar_track, t.focus, "")});
    // Fresh for each theme, so no animation state carries over from the previous window.
    Widget_anims anims;
    UiEnv env{Viewer_id(1), 0, 0.016, 1, -100, -100, false, {}, false, 1.0, {}, &anims};
    native_ops().clear(w.h, kClear);
    draw_canvas({}, {}, &env, w.win(), t.palette, 10, 10, 220, 0, 120, c);
    const Mox_readback rb = w.frame();
    const std::string n = t.name;
    // Comes from the palette given to draw_canvas, unlike the widget colours, so this check shows
    // that the palette is honoured.
    const uint32_t hair = uint32_t(t.palette[Session_theme::Token::rule_hairline]);
    expect_near(rb, 10, 60, px_of(hair), 0, n + " hairline");
    expect_near(rb, 220, 100, px_of(uint32_t(t.canvas_bg)), 0, n + " canvas background");
    // The button starts at window x 20, so this point is 3 px inside its left edge.
    expect_near(rb, 23, 35, px_of(uint32_t(t.btn_bg)), 0, n + " button fill");
    // Toggle on: track (tx = 112, ty = 22, 32 x 16) in the on colour, knob at tx + 19, white.
    expect_near(rb, 118, 30, px_of(uint32_t(t.track_on)), 2, n + " toggle track");
    // The knob starts at 112 + 19 = 131, so this is 5 px into it and halfway down the track.
    expect_near(rb, 136, 30, px_of(0xffffffffu), 2, n + " toggle knob");
    // Checkbox box (bx = 22, by = 62, 16 x 16), checked: the on colour away from the mark.
    expect_near(rb, 26, 64, px_of(uint32_t(t.box_on)), 2, n + " checkbox");
    // Progress at 25 %: 20 of 80 pixels filled.
    expect_near(rb, 135, 74, px_of(uint32_t(t.focus)), 0, n + " progress fill");
    // The bar begins at x 130 and its fill ends at 150, which leaves 180 on the bare track.
    expect_near(rb, 180, 74, px_of(uint32_t(t.bar_track)), 0, n + " progress track");
  }
}

}  // namespace
