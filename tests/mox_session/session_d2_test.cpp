// Diagram view state and transform arithmetic, colour words, and the line primitives drawn through
// the recording window.
#include "mox_session/session_d2.hpp"

#include "mox_native/window_recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace Session_d2;
using D2_diagram::D2Scene;
using Mox_native::FontSlot;
using Mox_native::Rec_line;
using Mox_native::Recording_window;

// Only the two extents are filled in. The view arithmetic under test gets everything it needs from
// them, so no diagram has to be laid out.
D2Scene scene_of(double w, double h) {
  D2Scene s;
  s.width = w;
  s.height = h;
  return s;
}

// Starts from create_view so that every other field keeps its default. A scale of 0 asks for fit
// mode, which is why many cases pass zoomed(0).
D2View zoomed(double scale, double px = 0, double py = 0) {
  D2View v = create_view();
  v.view_scale = scale;
  v.pan_x = px;
  v.pan_y = py;
  return v;
}

}  // namespace

namespace Mox_native {
// GoogleTest finds this printer by argument-dependent lookup, so it must sit in the namespace of
// Rec_line rather than in the anonymous one. It switches the stream back to decimal after the
// colour; otherwise numbers printed later would come out in hex.
void PrintTo(const Rec_line& l, std::ostream* os) {
  *os << "line(" << l.x0 << "," << l.y0 << " → " << l.x1 << "," << l.y1 << " w" << l.width << " #" << std::hex
      << uint32_t(l.colour) << std::dec << ")";
}
}  // namespace Mox_native

TEST(SessionD2View, FitAndEffectiveScale) {
  struct Case {
    int w, h;
    double scene_w, scene_h, view_scale;
    double want;
  } cases[] = {
      {424, 224, 400, 200, 0.0, 1.0},
      {10000, 10000, 400, 200, 0.0, 1.25},  // fitting never magnifies beyond 125 %
      {60, 60, 400, 200, 0.0, 0.25},        // 40/400 and 40/200 are below the floor
      {224, 124, 400, 200, 0.0, 0.5},
      {624, 124, 400, 200, 0.0, 0.5},       // the tighter of the two axes
      {100, 100, 0, 0, 0.0, 1.25},          // an empty extent fits as 1 × 1
      {424, 224, 400, 200, -1.0, 1.0},      // any scale ≤ 0 is fit mode
      {424, 224, 400, 200, 2.0, 2.0},
      {424, 224, 400, 200, 10.0, 4.0},
      {424, 224, 400, 200, 0.1, 0.25},
  };
  // The expected values leave 24 px of each viewport axis free: (424 − 24) / 400 and (224 − 24) /
  // 200 both give 1.0. For 624 × 124 the axes give 1.5 and 0.5, and the smaller one wins. Fitting
  // is held to 0.25..1.25, while an explicit scale may go up to 4.
  for (const auto& c : cases) {
    const D2Scene s = scene_of(c.scene_w, c.scene_h);
    EXPECT_DOUBLE_EQ(effective_scale(c.w, c.h, zoomed(c.view_scale), s), c.want)
        << c.w << "×" << c.h << " scale " << c.view_scale;
    // compute_fit_scale knows nothing of the view, so it must agree with effective_scale only
    // where the view is in fit mode. Rows with an explicit scale would give a different answer
    // here.
    if (c.view_scale == 0.0) {
      EXPECT_DOUBLE_EQ(compute_fit_scale(c.w, c.h, s), c.want);
    }
  }
}

// The offset is the viewport origin, plus half the space the scaled scene leaves, plus the pan.
// For the first row that is 10 + (424 − 400) / 2 = 22 and 20 + (224 − 200) / 2 = 32. At scale 2
// the scene is larger than the viewport and the offset turns negative: (424 − 800) / 2 = −188. The
// pan is in screen pixels and is not scaled.
TEST(SessionD2View, TransformCentresAndPans) {
  const D2Scene s = scene_of(400, 200);
  struct Case {
    int x, y, w, h;
    D2View view;
    Transform want;
  } cases[] = {
      {10, 20, 424, 224, zoomed(0), {1.0, 22, 32}},
      {10, 20, 424, 224, zoomed(0, 5, -7), {1.0, 27, 25}},
      {0, 0, 424, 224, zoomed(2.0), {2.0, -188, -88}},
      {0, 0, 224, 124, zoomed(0, 1.5, 0), {0.5, 13.5, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_transform(c.x, c.y, c.w, c.h, c.view, s), c.want) << c.x;
}

TEST(SessionD2View, ZoomKeepsThePointUnderThePointer) {
  const D2Scene s = scene_of(400, 200);
  const int x = 10, y = 20, w = 424, h = 224;
  // Inverts the transform: screen = offset + scene × scale, so scene = (screen − offset) / scale.
  // Comparing its result before and after a zoom shows whether the point under the pointer stayed
  // put.
  auto scene_point = [&](const D2View& v, int mx, int my) {
    Transform t = effective_transform(x, y, w, h, v, s);
    return std::pair{(mx - t.ox) / t.s, (my - t.oy) / t.s};
  };
  struct Case {
    D2View start;
    int mx, my;
    double factor, want_scale;
  } cases[] = {
      {zoomed(0), x + w / 2, y + h / 2, 1.15, 1.15},  // a fitted view (fit 1.0) leaves fit mode
      {zoomed(0), 50, 40, 1.15, 1.15},
      {zoomed(0, 30, -12), 300, 200, 0.87, 0.87},
      {zoomed(1.0), 100, 100, 10.0, 4.0},
      {zoomed(0.3), 100, 100, 0.1, 0.25},
      {zoomed(2.0, 40, 40), 400, 60, 1.25, 2.5},
  };
  // Two rows run into the limits: 1.0 × 10 stops at 4.0 and 0.3 × 0.1 stops at 0.25. The pan must
  // then be corrected by the scale change that really took place, not by the requested factor, or
  // the point would drift.
  for (const auto& c : cases) {
    // zoom_at changes the view in place, so each case works on a copy.
    D2View v = c.start;
    const auto before = scene_point(v, c.mx, c.my);
    zoom_at(x, y, w, h, c.mx, c.my, c.factor, v, s);
    EXPECT_DOUBLE_EQ(v.view_scale, c.want_scale) << c.mx << "," << c.my << " ×" << c.factor;
    const auto after = scene_point(v, c.mx, c.my);
    // The pan is recomputed in floating point, so the point is compared with a small tolerance
    // instead of exactly.
    EXPECT_NEAR(after.first, before.first, 1e-9);
    EXPECT_NEAR(after.second, before.second, 1e-9);
  }

  // A fitted 400 × 200 scene in a 224 × 124 viewport fits at 0.5; the first zoom starts from there.
  D2View fitted = zoomed(0);
  // The pointer is at the viewport centre. The expected 0.575 shows that the factor applies to the
  // scale on screen, not to the stored 0 that stands for fit mode.
  zoom_at(0, 0, 224, 124, 112, 62, 1.15, fitted, s);
  EXPECT_DOUBLE_EQ(fitted.view_scale, 0.5 * 1.15);

  // zoom_step zooms about the centre, integer halves truncating: (10 + 425 / 2, 20 + 225 / 2).
  D2View stepped = zoomed(1.0, 3, 4), pointed = stepped;
  // The pans reveal which centre was used. With an unrounded centre of 222.5 the horizontal pan
  // would differ by 0.5 × (1.25 − 1) = 0.125 px, far outside what EXPECT_DOUBLE_EQ accepts.
  zoom_step(10, 20, 425, 225, 1.25, stepped, s);
  zoom_at(10, 20, 425, 225, 222, 132, 1.25, pointed, s);
  EXPECT_DOUBLE_EQ(stepped.view_scale, 1.25);
  EXPECT_DOUBLE_EQ(stepped.pan_x, pointed.pan_x);
  EXPECT_DOUBLE_EQ(stepped.pan_y, pointed.pan_y);
}

TEST(SessionD2View, ResetAndTable) {
  const D2Scene s = scene_of(400, 200);
  D2View v = create_view(300);
  EXPECT_EQ(v.view_height, 300);
  EXPECT_EQ(create_view().view_height, 260);
  v.show_source = true;
  v.cached_source = "a";
  v.cached_scene = s;
  zoom_at(0, 0, 500, 300, 80, 90, 1.7, v, s);
  // Adds a plain pan on top of the zoom, so the reset has both kinds of change to undo.
  v.pan_x += 33;
  reset_view(v);
  // Comparing with a fresh view covers scale and pan in one check. The lines below it pin down
  // what a reset must leave alone: the source toggle, the height and the cached scene with its
  // text.
  EXPECT_EQ(effective_transform(0, 0, 500, 300, v, s), effective_transform(0, 0, 500, 300, create_view(), s));
  EXPECT_EQ(v.view_scale, 0.0);
  EXPECT_TRUE(v.show_source);
  EXPECT_EQ(v.view_height, 300);
  EXPECT_EQ(v.cached_source, "a");
  EXPECT_TRUE(v.cached_scene);

  View_table table;
  D2View& a = get_or_create_view(table, 7, 0);
  EXPECT_EQ(a.view_height, 260);
  EXPECT_EQ(a.view_scale, 0.0);
  EXPECT_FALSE(a.cached_scene);
  // Marks the entry, so that a later lookup can be told from a newly created view.
  a.pan_x = 12;
  // More views must not move the first one: drags and viewports hold it by reference.
  for (int i = 0; i < 200; ++i) get_or_create_view(table, i, 1);
  // Compares addresses, not contents: after 200 insertions the same object must still be in the
  // same place. A container that relocates its elements as it grows would break this.
  EXPECT_EQ(&get_or_create_view(table, 7, 0), &a);
  EXPECT_EQ(a.pan_x, 12);
  // Both numbers form the key and their order counts, so (0, 7) is a new view. The table then
  // holds 200 entries from the loop plus (7, 0) and (0, 7), which makes 202.
  EXPECT_NE(&get_or_create_view(table, 0, 7), &a);
  EXPECT_EQ(table.size(), 202u);
}

TEST(SessionD2View, SceneIsLaidOutOnlyWhenTheSourceChanges) {
  D2View v = create_view();
  const D2Scene& first = ensure_scene(v, "a -> b");
  ASSERT_EQ(first.node_count, 2);
  // A mark on the cached scene survives as long as the same text comes back.
  v.cached_scene->width = 12345;
  EXPECT_EQ(ensure_scene(v, "a -> b").width, 12345);
  const D2Scene& changed = ensure_scene(v, "a -> b -> c");
  EXPECT_EQ(changed.node_count, 3);
  // The marked width is gone, so the new text replaced the cached scene as a whole instead of
  // updating it.
  EXPECT_NE(changed.width, 12345);
  EXPECT_EQ(v.cached_source, "a -> b -> c");
  // An empty text is a source too: the first call lays it out.
  D2View empty = create_view();
  EXPECT_EQ(ensure_scene(empty, "").node_count, 0);
  EXPECT_TRUE(empty.cached_scene);
}

TEST(SessionD2Colour, WordsAndHexForms) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"  Grey\t", 0x525252ffu},
      {"gray", 0x525252ffu},
      {"BLACK", 0x161616ffu},
      {"white", 0xffffffffu},
      {"red", 0xda1e28ffu},
      {"orange", 0xff832bffu},
      {"yellow", 0xf1c21bffu},
      {"green", 0x24a148ffu},
      {"teal", 0x009d9affu},
      {"cyan", 0x1192e8ffu},
      {"blue", 0x0f62feffu},
      {"Purple", 0x8a3ffcffu},
      {"", 0u},
      {"   ", 0u},
      {"none", 0u},
      {"Transparent", 0u},
      {"#0f8", 0x00ff88ffu},
      {"#00ff88", 0x00ff88ffu},
      {"00FF88", 0x00ff88ffu},
      {"0x12345678", 0x12345678u},
      {"#AbCdEf80", 0xabcdef80u},
      {"salmon", std::nullopt},
      {"#12345", std::nullopt},
      {"#0g8", std::nullopt},
      {"0f8", std::nullopt},
  };
  // Words match in any case and with blanks around them. Three-digit hex needs the # and doubles
  // each digit, so #0f8 becomes 00ff88, while six digits get an opaque alpha and eight carry their
  // own. A recognised "no colour" is 0, which differs from nullopt for text that is not a colour
  // at all.
  for (const auto& c : cases) {
    auto got = parse_d2_color(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(uint32_t(*got), *c.want) << c.text;
  }
  // The alpha is the lowest byte of the colour. Only the low eight bits of the argument count:
  // 0x1e6 becomes 0xe6 and does not spill into blue.
  EXPECT_EQ(uint32_t(with_alpha(Colour(0x11223344), 0x99)), 0x11223399u);
  EXPECT_EQ(uint32_t(with_alpha(Colour(0xffffffffu), 0x1e6)), 0xffffffe6u);
}

TEST(SessionD2Primitives, DashedLinesAndPolylines) {
  const uint32_t c = 0xabcdefff;
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> points;
    int dash;
    std::vector<Rec_line> want;
  } cases[] = {
      {"solid, even shorter than a pixel", {{5, 5}, {5, 5}}, 0, {{5, 5, 5, 5, 2.0f, Colour(c)}}},
      {"dashed and shorter than a pixel: nothing", {{5, 5}, {5, 5}}, 3, {}},
      // dash 1: 4 px dashes every 7.4 px.
      {"dash 1", {{0, 0}, {20, 0}}, 1,
       {{0, 0, 4, 0, 2.0f, Colour(c)}, {7, 0, 11, 0, 2.0f, Colour(c)}, {14, 0, 18, 0, 2.0f, Colour(c)}}},
      // dash 5: 11 px dashes every 20.35 px; the last is cut at the end; offsets truncate toward zero.
      {"dash 5 leftwards", {{30, 3}, {0, 3}}, 5, {{30, 3, 19, 3, 2.0f, Colour(c)}, {10, 3, 0, 3, 2.0f, Colour(c)}}},
      {"polyline restarts at each vertex", {{0, 0}, {6, 0}, {6, 6}}, 1,
       {{0, 0, 4, 0, 2.0f, Colour(c)}, {6, 0, 6, 4, 2.0f, Colour(c)}}},
      {"one point: nothing", {{1, 1}}, 0, {}},
      {"no points: nothing", {}, 0, {}},
  };
  // In the leftward case the offset along the line is truncated before it is added to the start:
  // the second dash begins at 30 − 20 = 10, although 30 − 20.35 = 9.65 would truncate to 9. For
  // dash 1 the starts 0, 7.4 and 14.8 become 0, 7 and 14, and the next one, 22.2, lies past the
  // end.
  for (const auto& cs : cases) {
    Recording_window rec;
    if (cs.points.size() == 2)
      draw_dashed_line(rec.ops(), rec.handle(), cs.points[0].first, cs.points[0].second, cs.points[1].first,
                       cs.points[1].second, 2.0f, Colour(c), cs.dash);
    else
      draw_polyline(rec.ops(), rec.handle(), cs.points, 2.0f, Colour(c), cs.dash);
    EXPECT_EQ(rec.all<Rec_line>(), cs.want) << cs.what;
    // A polyline of two points is that one line.
    if (cs.points.size() == 2) {
      Recording_window poly;
      draw_polyline(poly.ops(), poly.handle(), cs.points, 2.0f, Colour(c), cs.dash);
      EXPECT_EQ(poly.all<Rec_line>(), cs.want) << cs.what;
    }
  }
}

TEST(SessionD2Primitives, ArrowheadsAndArcs) {
  const Colour c = 0x102030ff;
  struct Case {
    const char* what;
    int x0, y0, x1, y1;
    double size;
    std::vector<Rec_line> want;
  } cases[] = {
      // Base centre (0, 0), half width 5.2.
      {"rightwards", 0, 0, 10, 0, 10.0,
       {{10, 0, 0, 5, 1.8f, c}, {10, 0, 0, -5, 1.8f, c}, {0, 5, 0, -5, 1.4f, c}}},
      // Base centre (20, 28.5), half width 4.42.
      {"upwards", 20, 80, 20, 20, 8.5,
       {{20, 20, 24, 28, 1.8f, c}, {20, 20, 15, 28, 1.8f, c}, {24, 28, 15, 28, 1.4f, c}}},
      {"large: half width 26", 0, 0, 100, 0, 50.0,
       {{100, 0, 50, 26, 1.8f, c}, {100, 0, 50, -26, 1.8f, c}, {50, 26, 50, -26, 1.4f, c}}},
      // Direction (0.6, 0.8): base (24, 32), corners (19.84, 35.12) and (28.16, 28.88).
      {"diagonal", 0, 0, 30, 40, 10.0,
       {{30, 40, 19, 35, 1.8f, c}, {30, 40, 28, 28, 1.8f, c}, {19, 35, 28, 28, 1.4f, c}}},
      {"tail on the tip: nothing", 3, 3, 3, 3, 8.0, {}},
  };
  // The base centre lies size pixels behind the tip, and the half width is 0.52 × size, so 8.5
  // gives 4.42. Corners truncate to whole pixels: 20 ± 4.42 becomes 24 and 15. The two sides are
  // drawn before the thinner base line, and the comparison includes that order. With the tail on
  // the tip there is no direction to point in.
  for (const auto& cs : cases) {
    Recording_window rec;
    draw_arrowhead(rec.ops(), rec.handle(), cs.x0, cs.y0, cs.x1, cs.y1, cs.size, c);
    EXPECT_EQ(rec.all<Rec_line>(), cs.want) << cs.what;
  }

  Recording_window full;
  // Four segments put the points at quarter turns, starting at the right end (100 + 20, 50).
  // Angles run towards larger y, so the second point is (100, 60), and the last segment closes the
  // outline.
  draw_ellipse_arc(full.ops(), full.handle(), 100, 50, 20, 10, 0, 2 * std::numbers::pi, 4, 1.5f, c);
  EXPECT_EQ(full.all<Rec_line>(), (std::vector<Rec_line>{{120, 50, 100, 60, 1.5f, c},
                                                         {100, 60, 80, 50, 1.5f, c},
                                                         {80, 50, 100, 40, 1.5f, c},
                                                         {100, 40, 120, 50, 1.5f, c}}));
  // Fewer than 4 segments become 4; 0..π is the lower half (y grows downwards).
  Recording_window lower;
  draw_ellipse_arc(lower.ops(), lower.handle(), 100, 50, 20, 10, 0, std::numbers::pi, 1, 1.5f, c);
  auto segs = lower.all<Rec_line>();
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(std::pair(segs.front().x0, segs.front().y0), std::pair(120, 50));
  EXPECT_EQ(std::pair(segs.back().x1, segs.back().y1), std::pair(80, 50));
  for (const auto& s : segs) EXPECT_GE(std::min(s.y0, s.y1), 50);
}

TEST(SessionD2Primitives, LabelClipping) {
  Recording_window rec;
  const auto& ops = rec.ops();
  // Measures with the slot and size that clip uses below, so the widths in the expectations are
  // the ones the clipping has to respect.
  auto width = [&](std::string_view t) {
    return ops.measure_text(&rec.handle(), FontSlot::SANS_BOLD, 13, 0, std::nullopt, t);
  };
  auto clip = [&](int max_w, std::string_view t) {
    return clip_text_to_px(ops, rec.handle(), FontSlot::SANS_BOLD, 13, max_w, t);
  };
  EXPECT_EQ(clip(12, "a"), "");
  EXPECT_EQ(clip(200, ""), "");
  EXPECT_EQ(clip(200, "api"), "api");
  EXPECT_EQ(clip(width("database"), "database"), "database");

  // Every cut is the longest prefix that fits with the ellipsis, and never splits a character.
  const std::string label = "Größenübersicht der Käsefächer";
  int tested = 0;
  // Stops short of the full width, so the label never fits whole and every result is either a cut
  // or empty.
  for (int max_w = 13; max_w < width(label); max_w += 3) {
    const std::string got = clip(max_w, label);
    if (got.empty()) {
      // An empty result is right only if even the first letter with the ellipsis is too wide. The
      // G is a single byte, so substr(0, 1) is a whole character.
      EXPECT_GT(width(label.substr(0, 1) + "…"), max_w);
      continue;
    }
    // The ellipsis takes three bytes in UTF-8, and at least one byte of label must stand before
    // it.
    ASSERT_GE(got.size(), 4u);
    ASSERT_EQ(got.substr(got.size() - 3), "…") << max_w;
    const std::string prefix = got.substr(0, got.size() - 3);
    ASSERT_EQ(label.compare(0, prefix.size(), prefix), 0) << max_w;
    // UTF-8 continuation bytes have the form 10xxxxxx. The ö is c3 b6, and b6 & c0 = 80, so a cut
    // between its two bytes would be caught here.
    EXPECT_NE(static_cast<unsigned char>(label[prefix.size()]) & 0xc0, 0x80) << "cut inside a character at " << max_w;
    EXPECT_LE(width(got), max_w);
    // Advances to the end of the next whole character. The prefix extended by it must be too wide,
    // which proves that the cut kept as much as possible.
    size_t next = prefix.size() + 1;
    while (next < label.size() && (static_cast<unsigned char>(label[next]) & 0xc0) == 0x80) ++next;
    EXPECT_GT(width(label.substr(0, next) + "…"), max_w) << "a longer prefix fits at " << max_w;
    ++tested;
  }
  // Guards against a loop that passes without checking anything because every result was empty.
  EXPECT_GT(tested, 10);
  // Nothing fits beside the ellipsis: empty, not a lone character.
  EXPECT_EQ(clip(13, "WWWWWWWW"), "");
}
