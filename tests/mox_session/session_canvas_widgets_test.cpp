// Canvas widgets against the recording double: exact draw calls per role, and their animation state
// from frame to frame.
#include "mox_session/session_canvas.hpp"

#include "mox_native/window_recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace Session_canvas;
using namespace Mox_native;
namespace cv = mox_workspace::canvas;
using Session_theme::hollin_ease;

constexpr Colour kBg = Colour(0x202020ffu), kHover = Colour(0x303030ffu), kActive = Colour(0x404040ffu),
                 kFg = Colour(0xf0f0f0ffu), kFocus = Colour(0x4589ffffu);

cv::Ui_fx widget(std::string role, int x, int y, int w, int h, int flags = 0, int aux = 0, std::string label = "",
                 std::string key = "w") {
  return cv::Ui_fx{std::move(role), std::move(key), x, y, w, h, flags, aux, kBg, kHover, kActive, kFg, kFocus,
                   std::move(label)};
}

int width_of(FontSlot f, int size, const std::string& t) { return measure_text(nullptr, f, size, 0, std::nullopt, t); }

Rec_text label(FontSlot f, int size, int x, int y, Colour c, const std::string& t) {
  return Rec_text{f, size, x, y, 0, c, t, width_of(f, size, t)};
}

// One canvas's widgets over several frames, with the pointer where the test puts it.
struct Bench {
  Recording_window rec;
  Widget_anims anims;
  UiEnv env{Viewer_id(3), 1, 0.016, 1, -100, -100, false, {}, false, 1.0, {}, &anims};
  Mapping m{0, 0, 1.0, 1.0};

  std::vector<Recorded_call> frame(const cv::Ui_fx& fx, double text_scale = 1.0) {
    rec.calls.clear();
    draw_ui_fx(Win{rec.ops(), rec.handle()}, env, m, text_scale, fx);
    ++env.frame;
    return rec.calls;
  }
  const WidgetAnim& anim(const std::string& key = "w") const { return *anims.find(env.panel, env.slot, key); }
};

TEST(SessionCanvasWidgets, IdleWidgetsDrawTheirStaticLook) {
  struct Case {
    const char* what;
    cv::Ui_fx fx;
    std::vector<Recorded_call> want;
  } cases[] = {
      {"btn, wide: label 14 px in", widget("btn", 10, 10, 120, 30, 0, 0, "Save"),
       {Rec_rect{10, 10, 120, 30, 0, kBg, 0}, label(FontSlot::SANS_BOLD, 12, 24, 18, kFg, "Save")}},
      {"outlined btn", widget("btn", 0, 0, 120, 30, 1, 0, "Cancel"),
       {Rec_rect{0, 0, 120, 30, 0, kBg, kFocus}, label(FontSlot::SANS_BOLD, 12, 14, 8, kFg, "Cancel")}},
      {"progress at 25 %", widget("progress", 0, 0, 200, 8, 0, 250),
       {Rec_rect{0, 0, 200, 8, 0, kBg, 0}, Rec_rect{0, 0, 50, 8, 0, kFocus, 0}}},
      {"progress over 100 % is full", widget("progress", 0, 0, 200, 8, 0, 1500),
       {Rec_rect{0, 0, 200, 8, 0, kBg, 0}, Rec_rect{0, 0, 200, 8, 0, kFocus, 0}}},
      {"progress below 0 is an empty track", widget("progress", 0, 0, 200, 8, 0, -5), {Rec_rect{0, 0, 200, 8, 0, kBg, 0}}},
      {"tab-bar indicator at its target on first sight", widget("tab-bar", 0, 0, 300, 30, 0, 80),
       {Rec_rect{100, 27, 80, 3, 0, kFocus, 0}}},
      {"toggle on at first sight: knob at the far end", widget("toggle", 0, 0, 100, 20, 1, 0, "Wifi"),
       {Rec_rect{2, 2, 32, 16, 8, kActive, 0}, Rec_rect{21, 5, 10, 10, 5, Colour(0xffffffffu), 0},
        label(FontSlot::SANS, 12, 41, 3, kFg, "Wifi")}},
      {"tab, inactive", widget("tab", 0, 0, 80, 30, 0, 0, "One"),
       {Rec_rect{0, 0, 80, 29, 0, kBg, 0}, label(FontSlot::SANS, 12, 14, 8, kFg, "One")}},
      {"row, idle: nothing", widget("row", 0, 0, 200, 20), {}},
      {"chip, idle: nothing", widget("chip", 0, 0, 60, 20), {}},
      {"unknown role: nothing", widget("slider", 0, 0, 60, 20), {}},
      {"overlay marker: nothing", widget("overlay-begin", 0, 0, 60, 20), {}},
  };
  for (auto& c : cases) {
    // tab-bar: w is the active tab's x, aux its width.
    if (c.fx.role == "tab-bar") c.fx.w = 100;
    Bench b;
    EXPECT_EQ(b.frame(c.fx), c.want) << c.what;
    EXPECT_NE(b.anims.find(b.env.panel, b.env.slot, "w"), nullptr) << c.what << ": every role keeps a record";
  }
}

TEST(SessionCanvasWidgets, ButtonLabelPlacementAndScale) {
  Bench b;
  // Narrow: centred.
  auto calls = b.frame(widget("btn", 0, 0, 40, 24, 0, 0, "OK"));
  const int ok = width_of(FontSlot::SANS_BOLD, 12, "OK");
  EXPECT_EQ(std::get<Rec_text>(calls.back()).x, std::max(4, (40 - ok) / 2));
  // At half scale: 9-pixel labels.
  calls = b.frame(widget("btn", 0, 0, 120, 24, 0, 0, "Save"), 0.5);
  EXPECT_EQ(std::get<Rec_text>(calls.back()).size, 9);
}

TEST(SessionCanvasWidgets, HoverPressAndDisabled) {
  Bench b;
  b.env.mouse_x = 5;
  b.env.mouse_y = 5;
  b.env.button = true;
  // Disabled: never hovered or pressed, no ring.
  auto calls = b.frame(widget("btn", 0, 0, 60, 20, 2, 0, "No"));
  EXPECT_EQ(b.anim().hover, 0.0);
  EXPECT_EQ(b.anim().press, 0.0);
  EXPECT_EQ(calls.size(), 2u);

  // Enabled: hover rises over 70 ms, press over 42 ms, and the ring shows.
  Bench e;
  e.env.mouse_x = 5;
  e.env.mouse_y = 5;
  e.env.button = true;
  e.env.dt = 0.035;
  calls = e.frame(widget("btn", 0, 0, 60, 20, 0, 0, "Go"));
  EXPECT_DOUBLE_EQ(e.anim().hover, 0.5);
  EXPECT_DOUBLE_EQ(e.anim().press, 0.035 / 0.042);
  EXPECT_GT(calls.size(), 2u);
  e.frame(widget("btn", 0, 0, 60, 20, 0, 0, "Go"));
  EXPECT_EQ(e.anim().hover, 1.0);
  EXPECT_EQ(e.anim().press, 1.0);
  // Pressed: state fill is the active colour, the label sinks by a pixel.
  calls = e.frame(widget("btn", 0, 0, 60, 20, 0, 0, "Go"));
  EXPECT_EQ(std::get<Rec_rect>(calls[0]).fill, kActive);
  EXPECT_EQ(std::get<Rec_text>(calls.back()).y, std::max(2, (20 - 12 - 2) / 2) + 1);

  // Under an occluder (an open menu above the canvas) the widget is not hovered, unless told to ignore it.
  Bench o;
  o.env.mouse_x = o.env.mouse_y = 5;
  o.env.occluders = {{0, 0, 10, 10}};
  o.frame(widget("chip", 0, 0, 60, 20));
  EXPECT_EQ(o.anim().hover, 0.0);
  o.env.ignore_occluders = true;
  o.frame(widget("chip", 0, 0, 60, 20));
  EXPECT_GT(o.anim().hover, 0.0);
}

TEST(SessionCanvasWidgets, ToggleKnobSlidesAlongTheEasedCurve) {
  Bench b;
  b.env.dt = 0.0625;  // half of the 125 ms
  auto knob_x = [](const std::vector<Recorded_call>& calls) { return std::get<Rec_rect>(calls[1]).x; };
  EXPECT_EQ(knob_x(b.frame(widget("toggle", 0, 0, 100, 20, 0))), 5);  // tx + 3, off on first sight
  EXPECT_EQ(knob_x(b.frame(widget("toggle", 0, 0, 100, 20, 1))), 5 + int(std::trunc(16 * hollin_ease(0.5) + 0.5)));
  EXPECT_EQ(knob_x(b.frame(widget("toggle", 0, 0, 100, 20, 1))), 21);  // tx + 19
  EXPECT_EQ(b.anim().state, 1.0);
}

TEST(SessionCanvasWidgets, CheckMarkDrawsInTwoStrokes) {
  auto strokes = [](const std::vector<Recorded_call>& calls) {
    int n = 0;
    for (const auto& c : calls)
      if (auto* l = std::get_if<Rec_line>(&c); l && l->width == 1.9f) ++n;
    return n;
  };
  Bench b;
  b.env.dt = 0.115 * 0.3;  // progress 0.3: eased below 0.42
  ASSERT_LT(hollin_ease(0.3), 0.42);
  EXPECT_EQ(strokes(b.frame(widget("checkbox", 0, 0, 100, 20, 0))), 0);
  EXPECT_EQ(strokes(b.frame(widget("checkbox", 0, 0, 100, 20, 1))), 1);
  b.env.dt = 1.0;
  auto done = b.frame(widget("checkbox", 0, 0, 100, 20, 1));
  ASSERT_EQ(strokes(done), 2);
  // Complete: A (bx+3, by+b/2) to B (bx+7b/16, by+b-4) to C (bx+b-3, by+4), with b 16, bx 2, by 2.
  EXPECT_EQ(std::get<Rec_line>(done[1]), (Rec_line{5, 10, 9, 14, 1.9f, Colour(0xffffffffu)}));
  EXPECT_EQ(std::get<Rec_line>(done[2]), (Rec_line{9, 14, 15, 6, 1.9f, Colour(0xffffffffu)}));
}

TEST(SessionCanvasWidgets, DropdownTriggerChevronFlips) {
  auto chevron = [](const std::vector<Recorded_call>& calls) {
    std::vector<Rec_line> out;
    for (const auto& c : calls)
      if (auto* l = std::get_if<Rec_line>(&c); l && l->width == 1.6f) out.push_back(*l);
    return out;
  };
  Bench closed;
  auto down = chevron(closed.frame(widget("dd-trig", 0, 0, 100, 30, 0, 0, "Pick")));
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].y0, 15 - 2);  // ends 2 above the centre
  EXPECT_EQ(down[0].y1, 15 + 3);  // tip 3 below
  EXPECT_EQ(down[0].x0, 100 - 15 - 4);
  Bench open;
  auto up = chevron(open.frame(widget("dd-trig", 0, 0, 100, 30, 1, 0, "Pick")));
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].y0, 15 + 2);
  EXPECT_EQ(up[0].y1, 15 - 3);
}

TEST(SessionCanvasWidgets, DropdownItemReportsItsHoverAndMarksTheSelection) {
  Bench b;
  std::vector<std::pair<int, int>> hovered;
  b.env.on_item_hover = [&](int y, int h) { hovered.emplace_back(y, h); };
  b.env.mouse_x = 20;
  b.env.mouse_y = 45;
  auto calls = b.frame(widget("dd-item", 0, 40, 160, 28, 1, 0, "Second"));
  EXPECT_EQ(hovered, (std::vector<std::pair<int, int>>{{40, 28}}));
  int checks = 0;
  for (const auto& c : calls)
    if (auto* l = std::get_if<Rec_line>(&c); l && l->width == 1.8f) ++checks;
  EXPECT_EQ(checks, 2);
}

TEST(SessionCanvasWidgets, TabBarGlidesExponentially) {
  Bench b;
  b.frame(widget("tab-bar", 0, 0, 0, 30, 0, 80));  // first sight at x 0
  b.env.dt = 0.05;
  auto calls = b.frame(widget("tab-bar", 0, 0, 100, 30, 0, 80));
  const double k = 1 - std::exp(-24 * 0.05);
  EXPECT_EQ(std::get<Rec_rect>(calls[0]).x, int(std::trunc(100 * k + 0.5)));
}

TEST(SessionCanvasWidgets, ClickPulseReachesOnlyRecentWidgetsOfThePanel) {
  Bench b;
  b.frame(widget("btn", 0, 0, 50, 20, 0, 0, "", "old"));  // frame 1
  b.frame(widget("btn", 100, 0, 50, 20, 0, 0, "", "new"));  // frame 2
  b.frame(widget("btn", 100, 0, 50, 20, 0, 0, "", "new"));  // frame 3
  b.anims.click_pulse(b.env.panel, 10, 10, b.env.frame);    // frame 4: "old" was last drawn in frame 1
  b.anims.click_pulse(b.env.panel, 110, 10, b.env.frame);
  b.anims.click_pulse(Viewer_id(99), 110, 10, b.env.frame);
  EXPECT_EQ(b.anim("old").pulse, 0.0);
  EXPECT_EQ(b.anim("new").pulse, 1.0);
  // The pulse decays over 165 ms and shows as a sweep and a ring meanwhile.
  b.env.dt = 0.0825;
  auto calls = b.frame(widget("btn", 100, 0, 50, 20, 0, 0, "", "new"));
  EXPECT_DOUBLE_EQ(b.anim("new").pulse, 0.5);
  EXPECT_GT(calls.size(), 3u);
}

TEST(SessionCanvasWidgets, TheTableForgetsWidgetsThatAreNoLongerDrawn) {
  Bench b;
  // A canvas whose widget keys change every frame (a counter in the key) over a long session.
  for (int f = 0; f < 2000; ++f) {
    b.frame(widget("btn", 0, 0, 50, 20, 0, 0, "", "live"));
    b.frame(widget("row", 0, 30, 50, 20, 0, 0, "", "tmp-" + std::to_string(f)));
    b.anims.prune(b.env.frame - 1);
  }
  EXPECT_LE(b.anims.size(), 4u);
  EXPECT_NE(b.anims.find(b.env.panel, b.env.slot, "live"), nullptr);
  // Keys longer than the limit share one record rather than growing without bound.
  const std::string key(Canvas_limits::max_key_bytes + 50, 'k');
  b.frame(widget("btn", 0, 0, 10, 10, 0, 0, "", key));
  b.frame(widget("btn", 0, 0, 10, 10, 0, 0, "", key + "other"));
  EXPECT_NE(b.anims.find(b.env.panel, b.env.slot, key.substr(0, Canvas_limits::max_key_bytes)), nullptr);
}

}  // namespace
