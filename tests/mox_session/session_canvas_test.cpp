// Canvas drawing against the recording double of the window: canvases in, the exact draw calls out.
#include "mox_session/session_canvas.hpp"

#include "mox_native/window_recorder.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace Session_canvas;
using namespace Mox_native;
namespace cv = mox_workspace::canvas;
using mox_workspace::HitboxKind;
using Session_theme::dark_palette;

// Pins the exact draw calls, hit boxes and overlay groups that small canvases produce. The helper
// draw runs one canvas against a Recording_window and returns the calls in drawing order, along
// with what the two callbacks received. That order is the clip first, then the background with its
// hairline unless it is transparent, then the primitives as listed. The tests for sizes and for
// splitting off overlays call canvas_render_dims and split_canvas_overlays directly.
constexpr Colour kHair = Colour(0x262626ffu);  // rule-hairline of the dark palette
constexpr Colour kRed = Colour(0xff0000ffu), kGreen = Colour(0x00ff00ffu), kBlue = Colour(0x0000ffffu);

struct Hit {
  int x, y, w, h;
  HitboxKind kind;
  std::string payload;
  bool operator==(const Hit&) const = default;
};

struct Drawn {
  std::vector<Recorded_call> calls;
  std::vector<Hit> hits;
  // Each entry is origin x and y, scale x and y, then the group. Tests pick these by index, so a
  // new order here means new indices there.
  std::vector<std::tuple<int, int, double, double, Overlay_group>> overlays;
};

struct Place {
  // The width of 450 stretches a canvas 300 wide by 1.5. The clip values are window rows, not
  // canvas rows.
  int x = 10, y = 20, avail_w = 450, clip_top = 0, clip_bottom = 1000;
};

// A null env draws the canvas without widgets. The recorder ends with this call, so its calls are
// copied into the result.
Drawn draw(const Canvas& c, Place p = {}, UiEnv* env = nullptr) {
  Recording_window rec;
  Drawn out;
  Hit_cb hit = [&](int x, int y, int w, int h, HitboxKind k, const std::string& payload) {
    out.hits.push_back({x, y, w, h, k, payload});
  };
  Overlay_sink sink = [&](int ox, int oy, double sx, double sy, const Overlay_group& g) {
    out.overlays.emplace_back(ox, oy, sx, sy, g);
  };
  draw_canvas(hit, sink, env, Win{rec.ops(), rec.handle()}, dark_palette, p.x, p.y, p.avail_w, p.clip_top,
              p.clip_bottom, c);
  out.calls = rec.calls;
  return out;
}

// The last field is the text's width, taken from measure_text so that the expected call does not
// hard-code font metrics.
Rec_text text_call(FontSlot slot, int size, int x, int y, Colour c, const std::string& t) {
  return Rec_text{slot, size, x, y, 0, c, t, measure_text(nullptr, slot, size, 0, std::nullopt, t)};
}

cv::Ui_fx fx(std::string role, std::string key = "k", int x = 0, int y = 0, int w = 10, int h = 10) {
  return cv::Ui_fx{std::move(role), std::move(key), x, y, w, h, 0, 0, 0, 0, 0, 0, 0, ""};
}

TEST(SessionCanvas, RenderDims) {
  // In the first case 400 / 800 gives the scale 0.5 for both axes. Id 1 scales x by 450 / 300 =
  // 1.5 and keeps its height; a column of 30 is raised to 60, giving 60 / 300 = 0.2. In the last
  // case the column of -50 also counts as 60, and 16 * 60 / 2048 is under one pixel, so the height
  // is raised to 32 while the scale stays as it was.
  struct Case {
    int id, w, h, avail;
    Render_dims want;
  } cases[] = {
      {1000, 800, 600, 400, {400, 300, 0.5, 0.5}},   // fitted into a narrower column
      {1000, 800, 600, 1000, {800, 600, 1.0, 1.0}},  // never enlarged
      {1000, 40, 20, 400, {60, 32, 1.0, 1.0}},       // a 60 x 32 box at scale 1
      {1, 300, 120, 450, {450, 120, 1.5, 1.0}},      // stretched: only x scales
      {1, 300, 120, 30, {60, 120, 0.2, 1.0}},        // at least 60 wide
      {5000, 2048, 16, -50, {60, 32, 60.0 / 2048, 60.0 / 2048}},
  };
  for (const auto& c : cases) {
    Canvas canvas = cv::create(c.id, c.w, c.h, std::nullopt, {});
    EXPECT_EQ(canvas_render_dims(canvas, c.avail), c.want) << c.id << " " << c.w << "x" << c.h << " in " << c.avail;
  }
}

TEST(SessionCanvas, EveryPrimitiveBecomesItsDrawCall) {
  const std::string px(2 * 2 * 4, '\x7f');
  // With origin 10, 20 and x scale 1.5, the first rect lands at 10 + 10 * 1.5 = 25 and is 20 * 1.5
  // = 30 wide; its radius and the line width are not scaled. The scene's x of 11.5 rounds to 12.
  // The hit box and the btn add no draw call here. In the second case 14 px text would shrink to 7
  // and is raised to 9, and the rect's x of 1.5 rounds to 2.
  struct Case {
    const char* what;
    Canvas canvas;
    Place place;
    std::vector<Recorded_call> want;  // after the clip and the background
  } cases[] = {
      {"stretched 1.5 x 1",
       cv::create(1, 300, 120, Colour(0x101010ffu),
                  {cv::Rect{10, 10, 20, 5, 3, kRed, kGreen}, cv::Line{0, 0, 100, 50, 1.5, kBlue},
                   cv::Text{4, 6, mox_workspace::CanvasTextStyle::Serif_bold, 12, kGreen, "hi"},
                   cv::Pixels{0, 0, 2, 2, 2, 2, px}, cv::Wgpu{1, 1, 10, 10, "MGPU"},
                   cv::Hitbox{0, 0, 5, 5, HitboxKind::Exec, "Put"}, fx("btn")}),
       {},
       {Rec_rect{25, 30, 30, 5, 3, kRed, kGreen}, Rec_line{10, 20, 160, 70, 1.5f, kBlue},
        text_call(FontSlot::SERIF_BOLD, 12, 16, 26, kGreen, "hi"), Rec_blit{10, 20, 3, 2, 2, 2, px},
        Rec_scene{12, 21, 15, 10, "MGPU"}}},
      {"fitted at 0.5: small text raised to 9 px, 1 px rect kept",
       cv::create(1000, 800, 600, Colour(0x101010ffu),
                  {cv::Text{10, 10, mox_workspace::CanvasTextStyle::Mono, 14, kRed, "x"},
                   cv::Rect{3, 3, 1, 1, 0, kRed, 0}, cv::Text{0, 0, mox_workspace::CanvasTextStyle::Sans, 30, kRed, "y"}}),
       {0, 0, 400, 0, 1000},
       {text_call(FontSlot::MONO, 9, 5, 5, kRed, "x"), Rec_rect{2, 2, 1, 1, 0, kRed, 0},
        text_call(FontSlot::SANS, 15, 0, 0, kRed, "y")}},
      {"fitted at 0.95 keeps text size",
       cv::create(1000, 400, 100, Colour(0x101010ffu), {cv::Text{0, 0, mox_workspace::CanvasTextStyle::Serif_italic, 14, kRed, "z"}}),
       {0, 0, 380, 0, 1000},
       {text_call(FontSlot::SERIF_ITALIC, 14, 0, 0, kRed, "z")}},
  };
  for (const auto& c : cases) {
    Drawn d = draw(c.canvas, c.place);
    const Render_dims dims = canvas_render_dims(c.canvas, c.place.avail_w);
    // The size comes from canvas_render_dims itself, so a wrong size has to be caught by the
    // RenderDims test, not by this one.
    std::vector<Recorded_call> want{Rec_clip{c.place.x, c.place.y, dims.w, dims.h},
                                    Rec_rect{c.place.x, c.place.y, dims.w, dims.h, 0, c.canvas.bg, kHair}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(d.calls, want) << c.what;
  }
}

TEST(SessionCanvas, AllNineTextStylesMapToTheirSlots) {
  using S = mox_workspace::CanvasTextStyle;
  const std::pair<S, FontSlot> table[] = {
      {S::Mono, FontSlot::MONO},         {S::Mono_bold, FontSlot::MONO_BOLD},   {S::Mono_italic, FontSlot::MONO_ITALIC},
      {S::Sans, FontSlot::SANS},         {S::Sans_bold, FontSlot::SANS_BOLD},   {S::Sans_italic, FontSlot::SANS_ITALIC},
      {S::Serif, FontSlot::SERIF},       {S::Serif_bold, FontSlot::SERIF_BOLD}, {S::Serif_italic, FontSlot::SERIF_ITALIC},
  };
  std::vector<CanvasPrim> prims;
  for (auto [style, slot] : table) prims.push_back(cv::Text{0, 0, style, 13, kRed, "a"});
  Drawn d = draw(cv::create(1, 100, 100, Colour(0), std::move(prims)), {0, 0, 100, 0, 100});
  auto texts = std::vector<Rec_text>{};
  for (const auto& call : d.calls)
    if (auto* t = std::get_if<Rec_text>(&call)) texts.push_back(*t);
  ASSERT_EQ(texts.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(texts[i].slot, table[i].second) << i;
}

TEST(SessionCanvas, BackgroundClipAndVisibility) {
  const Canvas c = cv::create(1, 100, 100, Colour(0x102030ffu), {cv::Rect{0, 0, 10, 10, 0, kRed, 0}});
  // Top above the band: the clip covers only the visible part; the background is drawn whole.
  Drawn part = draw(c, {0, 50, 100, 80, 1000});
  ASSERT_GE(part.calls.size(), 2u);
  EXPECT_EQ(std::get<Rec_clip>(part.calls[0]), (Rec_clip{0, 80, 100, 70}));
  EXPECT_EQ(std::get<Rec_rect>(part.calls[1]), (Rec_rect{0, 50, 100, 100, 0, Colour(0x102030ffu), kHair}));

  // A transparent background draws neither fill nor hairline.
  Drawn clear = draw(cv::create(1, 100, 100, Colour(0x10203000), {}), {0, 0, 100, 0, 1000});
  EXPECT_EQ(clear.calls, (std::vector<Recorded_call>{Rec_clip{0, 0, 100, 100}}));

  // Wholly out of view: nothing drawn, overlay groups still handed on.
  const Canvas with_menu = cv::create(1, 100, 100, Colour(0x102030ffu),
                                      {fx("overlay-begin", "menu"), cv::Rect{0, 0, 5, 5, 0, kRed, 0}, fx("overlay-end")});
  // The canvas starts 1000 rows below the end of the band, yet the sink still gets its real
  // origin.
  Drawn gone = draw(with_menu, {0, 2000, 100, 0, 1000});
  EXPECT_TRUE(gone.calls.empty());
  ASSERT_EQ(gone.overlays.size(), 1u);
  EXPECT_EQ(std::get<4>(gone.overlays[0]).opening.key, "menu");
  EXPECT_EQ(std::get<1>(gone.overlays[0]), 2000);
}

TEST(SessionCanvas, HitBoxesAreClippedToTheVisibleBand) {
  const Canvas c = cv::create(1, 100, 100, Colour(0),
                              {cv::Hitbox{0, 0, 20, 40, HitboxKind::Exec, "Half"},   // y 0..40, band from 20
                               cv::Hitbox{0, 200, 20, 20, HitboxKind::Exec, "Out"},   // below the canvas band
                               cv::Hitbox{90, 50, 30, 10, HitboxKind::Plumb, "Edge"},  // past the right edge
                               cv::Hitbox{0, 50, 5, 5, HitboxKind::Exec, std::string(Canvas_limits::max_payload_bytes + 1, 'x')}});
  // The scale is 1. Half keeps rows 20 to 40, and Edge spans 90 to 120 but is cut at 100, leaving
  // 10 columns. The box whose payload is one byte over the limit is dropped whole, not registered
  // with a shortened payload.
  Drawn d = draw(c, {0, 0, 100, 20, 100});
  EXPECT_EQ(d.hits, (std::vector<Hit>{{0, 20, 20, 20, HitboxKind::Exec, "Half"}, {90, 50, 10, 10, HitboxKind::Plumb, "Edge"}}));
}

TEST(SessionCanvas, FallbackPrimitivesGiveWayToWidgets) {
  // What stands between fb-begin and fb-end replaces the widget when there is no env, so one list
  // serves both modes. The bar's aux of 500 is in thousandths: 100 * 500 / 1000 gives a fill 50
  // wide.
  const Canvas c = cv::create(1, 100, 100, Colour(0),
                              {fx("fb-begin"), cv::Rect{0, 0, 10, 10, 0, kRed, 0}, cv::Hitbox{0, 0, 5, 5, HitboxKind::Exec, "Fb"},
                               fx("fb-end"), cv::Rect{20, 20, 10, 10, 0, kBlue, 0},
                               cv::Ui_fx{"progress", "p", 0, 0, 100, 10, 0, 500, kGreen, 0, 0, 0, kRed, ""}});
  // Without widgets: the imitation is drawn and the widget is not.
  Drawn plain = draw(c, {0, 0, 100, 0, 100});
  EXPECT_EQ(plain.calls, (std::vector<Recorded_call>{Rec_clip{0, 0, 100, 100}, Rec_rect{0, 0, 10, 10, 0, kRed, 0},
                                                     Rec_rect{20, 20, 10, 10, 0, kBlue, 0}}));
  EXPECT_EQ(plain.hits.size(), 1u);

  // With widgets: the imitation and its hit box are skipped and the widget drawn.
  Widget_anims anims;
  // The pointer at -100, -100 is over no widget, so hover effects cannot add calls to the expected
  // list.
  UiEnv env{Viewer_id(7), 0, 0.016, 1, -100, -100, false, {}, false, 1.0, {}, &anims};
  Drawn live = draw(c, {0, 0, 100, 0, 100}, &env);
  EXPECT_EQ(live.calls, (std::vector<Recorded_call>{Rec_clip{0, 0, 100, 100}, Rec_rect{20, 20, 10, 10, 0, kBlue, 0},
                                                    Rec_rect{0, 0, 100, 10, 0, kGreen, 0},
                                                    Rec_rect{0, 0, 50, 10, 0, kRed, 0}}));
  EXPECT_TRUE(live.hits.empty());

  // An fb-begin never closed hides the rest of the list.
  Drawn open = draw(cv::create(1, 100, 100, Colour(0), {fx("fb-begin"), cv::Rect{0, 0, 10, 10, 0, kRed, 0}}),
                    {0, 0, 100, 0, 100}, &env);
  EXPECT_EQ(open.calls, (std::vector<Recorded_call>{Rec_clip{0, 0, 100, 100}}));
}

TEST(SessionCanvas, OverlaySplit) {
  const CanvasPrim r1 = cv::Rect{0, 0, 10, 10, 0, kRed, 0};
  const CanvasPrim close = cv::Hitbox{0, 0, 100, 100, HitboxKind::Exec, "@ui:dd-close"};
  const CanvasPrim item = cv::Hitbox{10, 40, 50, 20, HitboxKind::Exec, "Pick a"};
  const CanvasPrim menu_bg = cv::Rect{10, 40, 60, 64, 0, kBlue, 0};
  const CanvasPrim label = cv::Text{12, 42, mox_workspace::CanvasTextStyle::Sans, 12, kRed, "a"};

  // Marked overlays: each group is its opening primitive and what follows up to the end marker.
  std::vector<CanvasPrim> marked{r1, fx("overlay-begin", "m1"), close, item, fx("overlay-end"), r1, fx("overlay-begin", "m2"), item};
  // The base list holds pointers into the vector passed in, so marked must stay alive and
  // unchanged while s is read. The groups hold copies of their primitives, and the begin marker
  // becomes the group's opening.
  Canvas_split s = split_canvas_overlays(marked);
  ASSERT_EQ(s.base.size(), 2u);
  EXPECT_EQ(s.base[0], &marked[0]);
  EXPECT_EQ(s.base[1], &marked[5]);
  ASSERT_EQ(s.groups.size(), 2u);
  EXPECT_EQ(s.groups[0].opening.key, "m1");
  EXPECT_EQ(s.groups[0].prims, (std::vector<CanvasPrim>{close, item}));  // dd-close kept inside a group
  EXPECT_EQ(s.groups[1].opening.key, "m2");                              // unclosed: closed at the end
  EXPECT_EQ(s.groups[1].prims, (std::vector<CanvasPrim>{item}));

  // Old style: everything after a dd-close box becomes one group at the box of its rects and hit boxes.
  std::vector<CanvasPrim> legacy{r1, close, menu_bg, label, item};
  s = split_canvas_overlays(legacy);
  ASSERT_EQ(s.base.size(), 1u);
  ASSERT_EQ(s.groups.size(), 1u);
  // The box is the union of menu_bg, columns 10 to 70 and rows 40 to 104, and item, which lies
  // inside it. The label does not count. The old style has no opening marker to copy, so the
  // splitter fills in flags, aux and colours itself. The dd-close box lands in neither the base
  // nor the group.
  EXPECT_EQ(s.groups[0].opening, (cv::Ui_fx{"overlay-begin", "legacy-dd", 10, 40, 60, 64, 32, 8, Colour(0x262626ffu),
                                            Colour(0x353535ffu), Colour(0x525252ffu), Colour(0xf4f4f4ffu),
                                            Colour(0x4589ffffu), ""}));
  EXPECT_EQ(s.groups[0].prims, (std::vector<CanvasPrim>{menu_bg, label, item}));

  // Only text and lines after the dd-close box: an empty box, nothing drawn at all.
  std::vector<CanvasPrim> textonly{close, label, cv::Line{0, 0, 5, 5, 1, kRed}};
  s = split_canvas_overlays(textonly);
  // The label and the line go away with the dropped group; they do not fall back into the base,
  // where they would be drawn on the canvas.
  EXPECT_TRUE(s.base.empty());
  EXPECT_TRUE(s.groups.empty());

  // Too many groups: the extra ones are dropped.
  std::vector<CanvasPrim> many;
  for (size_t i = 0; i < Canvas_limits::max_overlay_groups + 5; ++i) {
    many.push_back(fx("overlay-begin", std::to_string(i)));
    many.push_back(fx("overlay-end"));
  }
  EXPECT_EQ(split_canvas_overlays(many).groups.size(), Canvas_limits::max_overlay_groups);
}

TEST(SessionCanvas, OutsideValuesAreBoundedBeforeDrawing) {
  // The two-byte character straddles the limit, so a cut at exactly max_text_bytes would leave its
  // first byte alone, which is invalid UTF-8.
  const std::string long_text = std::string(Canvas_limits::max_text_bytes - 1, 'a') + "\xc3\xa9" + "tail";
  // The first image needs 4 * 4 * 4 = 64 bytes and has 63. The third has all of its 20000 * 1 * 4
  // = 80000 bytes, so only its side length can rule it out.
  const Canvas c = cv::create(
      1, 100, 100, Colour(0),
      {cv::Pixels{0, 0, 10, 10, 4, 4, std::string(63, 'p')},            // one byte short: skipped
       cv::Pixels{0, 0, 10, 10, 0, 4, ""},                              // empty source: skipped
       cv::Pixels{0, 0, 10, 10, 20000, 1, std::string(80000, 'p')},     // side too long: skipped
       cv::Line{0, 0, 10, 10, std::nan(""), kRed},                      // not a number: skipped
       cv::Line{0, 0, 10, 10, 1e300, kRed},                             // clamped
       cv::Rect{INT_MAX, INT_MIN, INT_MAX, INT_MIN, 0, kRed, 0},         // coordinates held in range
       cv::Text{0, 0, mox_workspace::CanvasTextStyle::Mono, 12, kRed, long_text}});
  Drawn d = draw(c, {0, 0, 100, 0, 100});
  // Four of the seven primitives are skipped. The others are read by position below, so a wrong
  // count must end the test here.
  ASSERT_EQ(d.calls.size(), 4u);  // clip, line, rect, text
  EXPECT_EQ(std::get<Rec_line>(d.calls[1]).width, float(Canvas_limits::max_line_width));
  const auto rect = std::get<Rec_rect>(d.calls[2]);
  const int lim = Canvas_limits::coord_limit;
  // Scale 1 at origin 0 shows the limits unmapped: INT_MAX becomes lim and INT_MIN becomes -lim,
  // except that the height, being negative, is raised to 1.
  EXPECT_EQ(rect, (Rec_rect{lim, -lim, lim, 1, 0, kRed, 0}));
  // Cut before the two-byte character that would cross the limit.
  EXPECT_EQ(std::get<Rec_text>(d.calls[3]).text, std::string(Canvas_limits::max_text_bytes - 1, 'a'));
}

}  // namespace
