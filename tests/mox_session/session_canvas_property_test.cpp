// Random canvases, as a hostile or broken program could send them: the painter never crashes (the
// sanitisers watch), keeps every draw call within the bounds it promises, registers hit boxes only
// inside the visible band, and on a real window leaves every pixel outside the canvas's clip alone.
#include "mox_session/session_canvas.hpp"

#include "mox_native/win_readback.hpp"
#include "mox_native/window_recorder.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Session_canvas;
using namespace Mox_native;
namespace cv = mox_workspace::canvas;
using mox_workspace::HitboxKind;

// Feeds seeded random canvases to draw_canvas and checks rules that must hold, not exact output.
// Gen builds values from the bottom up, from numbers and strings to primitives to a canvas, while
// place and env_for add a position, a clip band and a widget environment. The first test inspects
// recorded draw calls; the second draws on a real window and reads its pixels back. Each test
// shares one Widget_anims across its iterations, so a canvas can meet animation state left by
// earlier ones.
struct Gen {
  std::mt19937 rng;
  explicit Gen(unsigned seed) : rng(seed) {}

  int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  bool chance(int percent) { return range(0, 99) < percent; }

  // About 70 in 100 values are plausible positions, 20 can lie far outside a window, and 10 come
  // mostly from the ends of int, where unguarded arithmetic would overflow.
  int coord() {
    const int r = range(0, 99);
    if (r < 70) return range(-50, 600);
    if (r < 90) return range(-1'000'000, 1'000'000);
    const int extremes[] = {INT_MIN, INT_MAX, INT_MIN + 1, INT_MAX - 1, 0, -1};
    return extremes[range(0, 5)];
  }
  Colour colour() { return Colour(uint32_t(rng())); }

  std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(range(0, 255));
    return s;
  }
  // The pieces mix whole characters of one to four bytes with the lone bytes 0xff and 0x80, which
  // are not valid UTF-8. A count of zero gives an empty string.
  std::string text() {
    if (chance(3)) return bytes(size_t(range(4000, 9000)));
    const char* pieces[] = {"a", "Save", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\x80", "\n", ".."};
    std::string s;
    for (int i = range(0, 12); i > 0; --i) s += pieces[range(0, 9)];
    return s;
  }
  double width() {
    const double odd[] = {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          1e300, -5.0, 0.0};
    return chance(15) ? odd[range(0, 5)] : std::uniform_real_distribution<double>(0.0, 6.0)(rng);
  }
  // Markers are picked singly and in random order, so a begin without its end, an end without a
  // begin and nested begins can all occur.
  std::string role() {
    const char* roles[] = {"btn",   "dd-trig",  "overlay-begin", "dd-item", "overlay-end", "toggle",
                           "checkbox", "tab",   "tab-bar",       "row",     "chip",        "progress",
                           "fb-begin", "fb-end", "slider",       ""};
    return roles[range(0, 15)];
  }

  CanvasPrim prim() {
    switch (range(0, 6)) {
      case 0: return cv::Rect{coord(), coord(), coord(), coord(), coord(), colour(), colour()};
      case 1: return cv::Line{coord(), coord(), coord(), coord(), width(), colour()};
      case 2:
        return cv::Text{coord(), coord(), mox_workspace::CanvasTextStyle(range(0, 8)), chance(90) ? range(6, 40) : coord(),
                        colour(), text()};
      case 3: {
        const int sw = chance(90) ? range(0, 6) : coord(), sh = chance(90) ? range(0, 6) : coord();
        // The bounds on sw and sh are tested before the product is formed, so it is at most 6 * 6
        // * 4 = 144 and cannot overflow even when coord() gave INT_MAX. Otherwise the length is 0
        // to 200 bytes, whatever the size claims.
        const size_t n = chance(70) && sw > 0 && sh > 0 && sw <= 6 && sh <= 6 ? size_t(sw * sh * 4) : size_t(range(0, 200));
        return cv::Pixels{coord(), coord(), coord(), coord(), sw, sh, bytes(n)};
      }
      case 4: return cv::Wgpu{coord(), coord(), coord(), coord(), chance(50) ? "MGPU" + bytes(40) : bytes(size_t(range(0, 64)))};
      case 5:
        return cv::Hitbox{coord(), coord(), coord(), coord(), chance(50) ? HitboxKind::Exec : HitboxKind::Plumb,
                          chance(20) ? std::string("@ui:dd-close") : text()};
      default:
        return cv::Ui_fx{role(), chance(80) ? std::to_string(range(0, 5)) : text(), coord(), coord(), coord(), coord(),
                         int(rng()), coord(), colour(), colour(), colour(), colour(), colour(), text()};
    }
  }

  Canvas canvas() {
    std::vector<CanvasPrim> prims;
    for (int i = range(0, 40); i > 0; --i) prims.push_back(prim());
    return cv::create(chance(50) ? range(0, 999) : range(1000, 5000), coord(), coord(), colour(), std::move(prims));
  }
};

struct Random_place {
  int x, y, avail_w, clip_top, clip_bottom;
};

// The band stays inside the window but is empty when bottom equals top, and y may be as low as
// -300, so canvases also land partly or wholly out of view. win_w must be at least 120, or the
// range for avail_w would be reversed, which the distribution does not allow.
Random_place place(Gen& g, int win_w, int win_h) {
  const int top = g.range(0, win_h / 2), bottom = g.range(top, win_h);
  return {g.range(0, win_w / 2), g.range(-300, win_h), g.range(60, win_w / 2), top, bottom};
}

// Four panels and three slots make only 12 pairs, so later canvases can find records of earlier
// ones. The result keeps a bare pointer to anims, which must outlive it.
UiEnv env_for(Gen& g, Widget_anims& anims, int64_t frame) {
  UiEnv env{Viewer_id(uint32_t(g.range(0, 3))), g.range(0, 2), g.chance(5) ? 0.0 : g.range(0, 100) / 1000.0,
            frame, g.range(-50, 700), g.range(-50, 500), g.chance(30), {}, g.chance(20), g.range(0, 100) / 100.0, {}, &anims};
  if (g.chance(30)) env.occluders.push_back({g.range(0, 300), g.range(0, 300), g.range(0, 200), g.range(0, 200)});
  env.on_item_hover = [](int, int) {};
  return env;
}

TEST(SessionCanvasProperty, RandomCanvasesStayInsideTheirBounds) {
  Gen g(20261215);
  Widget_anims anims;
  // Widgets place their parts at sums of a mapped position and a mapped size.
  const int lim = 2 * Canvas_limits::coord_limit + 64;
  for (int iter = 0; iter < 3000; ++iter) {
    const Canvas c = g.canvas();
    const Random_place p = place(g, 1280, 800);
    const Render_dims d = canvas_render_dims(c, p.avail_w);
    ASSERT_GE(d.w, 60);
    ASSERT_GE(d.h, 16);
    // The visible band is the canvas's rows cut to the clip band: y 700, height 200 and a band of
    // 100 to 750 leave 700 to 750. If bottom is not greater than top, nothing shows.
    const int top = std::max(p.clip_top, p.y), bottom = std::min(p.clip_bottom, p.y + d.h);
    Recording_window rec;
    UiEnv env = env_for(g, anims, iter);
    int hits = 0;
    Hit_cb hit = [&](int x, int y, int w, int h, HitboxKind, const std::string& payload) {
      ++hits;
      EXPECT_GE(x, p.x);
      EXPECT_LE(int64_t(x) + w, int64_t(p.x) + d.w);
      EXPECT_GE(y, top);
      EXPECT_LE(y + h, bottom);
      EXPECT_GT(w, 0);
      EXPECT_GT(h, 0);
      EXPECT_NE(payload, "@ui:dd-close") << "a dropdown-close box is never a click target";
    };
    size_t groups = 0;
    Overlay_sink sink = [&](int, int, double, double, const Overlay_group&) { ++groups; };
    // Each canvas is drawn for a few frames with and without widgets, so animations run.
    for (int f = 0; f < 3; ++f) {
      rec.calls.clear();
      // Frame numbers keep rising from canvas to canvas, 0 to 2 and then 3 to 5, because the
      // records in anims age by them.
      env.frame = iter * 3 + f;
      draw_canvas(hit, sink, g.chance(70) ? &env : nullptr, Win{rec.ops(), rec.handle()}, Session_theme::dark_palette,
                  p.x, p.y, p.avail_w, p.clip_top, p.clip_bottom, c);
      const auto clips = rec.all<Rec_clip>();
      if (bottom > top) {
        ASSERT_EQ(clips.size(), 1u) << "one clip, set first, never widened afterwards";
        EXPECT_EQ(std::get<Rec_clip>(rec.calls.front()), (Rec_clip{p.x, top, d.w, bottom - top}));
      } else {
        EXPECT_TRUE(rec.calls.empty()) << "a canvas out of view draws nothing";
      }
      for (const auto& r : rec.all<Rec_rect>()) {
        EXPECT_LE(std::abs(r.x), lim);
        EXPECT_LE(std::abs(r.y), lim);
        EXPECT_LE(std::abs(r.w), lim);
        EXPECT_LE(std::abs(r.h), lim);
      }
      for (const auto& l : rec.all<Rec_line>()) {
        EXPECT_TRUE(std::isfinite(l.width));
        EXPECT_LE(std::abs(l.x0), lim);
        EXPECT_LE(std::abs(l.y1), lim);
      }
      for (const auto& t : rec.all<Rec_text>()) EXPECT_LE(t.text.size(), Canvas_limits::max_text_bytes);
      for (const auto& b : rec.all<Rec_blit>()) {
        EXPECT_GE(b.sw, 1);
        EXPECT_GE(b.sh, 1);
        // A blit takes sw * sh * 4 bytes of RGBA, so a shorter buffer would be read past its end.
        EXPECT_GE(b.rgba.size(), size_t(b.sw) * size_t(b.sh) * 4);
      }
      // Stops at the first bad frame, so the message names the canvas to look at; the EXPECT lines
      // alone would run on through the other iterations.
      if (HasFailure()) FAIL() << "iteration " << iter << " frame " << f;
    }
    EXPECT_LE(groups, 3 * Canvas_limits::max_overlay_groups);
    anims.prune(env.frame);
    (void)hits;
  }
  // Keys taken from text() are often new, so without prune the table would keep growing over the
  // 3000 canvases.
  EXPECT_LT(anims.size(), 1000u);
}

TEST(SessionCanvasProperty, NothingLandsOutsideTheClipOnARealWindow) {
  constexpr int W = 320, H = 240;
  auto opened = native_ops().open_window("property", W, H, true);
  ASSERT_TRUE(opened);
  const WindowHandle& h = *opened;
  Gen g(7);
  Widget_anims anims;
  int drawn = 0;
  for (int iter = 0; iter < 100; ++iter) {
    const Canvas c = g.canvas();
    Random_place p = place(g, W, H);
    const Render_dims d = canvas_render_dims(c, p.avail_w);
    const int top = std::max(p.clip_top, p.y), bottom = std::min(p.clip_bottom, p.y + d.h);
    UiEnv env = env_for(g, anims, iter);
    // Must be the colour compared below, or untouched pixels would count as stray.
    native_ops().clear(h, 0x102030);
    // Open the whole window first, as the frame renderer leaves it before a body is drawn.
    native_ops().set_clip(h, 0, 0, W, H);
    draw_canvas({}, {}, g.chance(70) ? &env : nullptr, Win{native_ops(), h}, Session_theme::dark_palette, p.x, p.y,
                p.avail_w, p.clip_top, p.clip_bottom, c);
    native_ops().present(h);
    auto rb = mox_win_read_back(h.get());
    ASSERT_TRUE(rb.has_value());
    if (bottom > top) ++drawn;
    const int cx0 = p.x, cx1 = p.x + d.w;
    int stray = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // Right and bottom edges are exclusive. When nothing is visible the whole window counts as
        // outside, so a hidden canvas must not change a single pixel.
        const bool in_clip = bottom > top && x >= cx0 && x < cx1 && y >= top && y < bottom;
        if (!in_clip && rb->rgba(x, y) != std::array<int, 4>{0x10, 0x20, 0x30, 255}) ++stray;
      }
    EXPECT_EQ(stray, 0) << "iteration " << iter << ": pixels drawn outside the clip";
  }
  // Without this the test could pass with hardly a canvas ever in view.
  EXPECT_GT(drawn, 10) << "the generator should put most canvases in view";
}

}  // namespace
