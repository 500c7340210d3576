// The D2 scene painter through the recording window: what a user sees of every shape, container,
// table row, edge, arrowhead and label, the viewport frame with its grid, and the status badge.
#include "mox_session/d2_draw.hpp"

#include "mox_native/window_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <set>

namespace Mox_native {
// Readable failures: one call per line.
void PrintTo(const Recorded_call& c, std::ostream* os) {
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Rec_clip>) {
          *os << std::format("clip({},{} {}×{})", v.x, v.y, v.w, v.h);
        } else if constexpr (std::is_same_v<T, Rec_rect>) {
          *os << std::format("rect({},{} {}×{} r{} fill #{:08x} border #{:08x})", v.x, v.y, v.w, v.h, v.radius,
                             uint32_t(v.fill), uint32_t(v.border));
        } else if constexpr (std::is_same_v<T, Rec_text>) {
          *os << std::format("text(slot {} {}px at {},{} #{:08x} \"{}\")", font_code(v.slot), v.size, v.x, v.y,
                             uint32_t(v.colour), v.text);
        } else if constexpr (std::is_same_v<T, Rec_line>) {
          *os << std::format("line({},{} → {},{} w{} #{:08x})", v.x0, v.y0, v.x1, v.y1, v.width, uint32_t(v.colour));
        } else {
          *os << "other call";
        }
      },
      c);
}
}  // namespace Mox_native

namespace {

using namespace Session_d2;
using D2_diagram::D2NodeBox;
using D2_diagram::D2Scene;
using D2_diagram::D2SceneEdge;
using D2_diagram::D2Shape;
using Mox_native::FontSlot;
using Mox_native::Rec_clip;
using Mox_native::Rec_line;
using Mox_native::Rec_rect;
using Mox_native::Rec_text;
using Mox_native::Recorded_call;
using Mox_native::Recording_window;
using Session_theme::Token;

const Session_theme::Palette& P = Session_theme::dark_palette;
Colour tok(Token t) { return P[t]; }

int tw(FontSlot slot, int size, std::string_view t) {
  return Mox_native::measure_text(nullptr, slot, size, 0, std::nullopt, t);
}
Rec_text text(FontSlot slot, int size, int x, int y, Colour c, std::string t) {
  return Rec_text{slot, size, x, y, 0, c, t, tw(slot, size, t)};
}
// A bold label at 13 px (scale 1) centred in [nx, nx + nw).
Rec_text centred(int nx, int nw, int y, std::string t, Colour c = tok(Token::ink_bright)) {
  return text(FontSlot::SANS_BOLD, 13, nx + (nw - tw(FontSlot::SANS_BOLD, 13, t)) / 2, y, c, t);
}
Rec_text about(int cx, int y, std::string t, Colour c = tok(Token::ink_bright)) {
  return text(FontSlot::SANS_BOLD, 13, cx - tw(FontSlot::SANS_BOLD, 13, t) / 2, y, c, t);
}

D2NodeBox node(D2Shape shape, std::string label, double x = 20, double y = 30, double w = 120, double h = 60) {
  D2NodeBox n;
  n.id = label;
  n.label = std::move(label);
  n.shape = shape;
  n.x = x, n.y = y, n.w = w, n.h = h;
  return n;
}

// 300 × 200 drawn at scale 1 into the viewport (0, 0, 300, 200): scene and window pixels coincide.
D2Scene scene_with(std::vector<D2NodeBox> nodes, std::vector<D2SceneEdge> edges = {}) {
  D2Scene s;
  s.width = 300, s.height = 200;
  s.nodes = std::move(nodes);
  s.edges = std::move(edges);
  s.node_count = int(s.nodes.size()), s.edge_count = int(s.edges.size());
  return s;
}

D2View at_scale(double s, double pan_x = 0, double pan_y = 0) {
  D2View v = create_view();
  v.view_scale = s, v.pan_x = pan_x, v.pan_y = pan_y;
  return v;
}

bool is_dot(const Recorded_call& c) {
  auto* r = std::get_if<Rec_rect>(&c);
  return r && r->w == 1 && r->h == 1 && r->fill == with_alpha(tok(Token::rule_notebook), 0x66);
}

std::vector<Recorded_call> draw(const D2Scene& s, const D2View& v, int x = 0, int y = 0, int w = 300, int h = 200,
                                int clip_top = -10000, int clip_bottom = 10000) {
  Recording_window rec;
  draw_d2_scene(rec.ops(), rec.handle(), P, x, y, w, h, clip_top, clip_bottom, v, s);
  return rec.calls;
}

// What the nodes and edges drew: without the clip, the background, the grid and the badge.
std::vector<Recorded_call> scene_calls(const D2Scene& s, const D2View& v = at_scale(1.0)) {
  auto calls = draw(s, v);
  EXPECT_GE(calls.size(), 2u);
  auto first = std::find_if(calls.begin() + 2, calls.end(), [](const auto& c) { return !is_dot(c); });
  std::vector<Recorded_call> out(first, calls.end());
  if (out.size() >= 2) {
    auto* t = std::get_if<Rec_text>(&out.back());
    if (t && t->text.ends_with("drag to pan")) out.resize(out.size() - 2);
  }
  return out;
}

template <class T>
std::vector<T> only(const std::vector<Recorded_call>& calls) {
  std::vector<T> out;
  for (const auto& c : calls)
    if (auto* p = std::get_if<T>(&c)) out.push_back(*p);
  return out;
}

}  // namespace

TEST(D2Draw, EveryShapeAsTheUserSeesIt) {
  const Colour fill = tok(Token::bg_cell_hdr), accent = tok(Token::accent), none = 0;
  D2NodeBox odd = node(D2Shape::Box, "inner");
  odd.is_container = true;
  odd.depth = 1;
  D2NodeBox even = odd;
  even.depth = 2;
  even.shape = D2Shape::Cylinder;  // a container is drawn as one whatever its shape
  const Colour rule = tok(Token::rule_window);
  auto container = [&](Colour body) -> std::vector<Recorded_call> {
    return {Rec_rect{20, 30, 120, 60, 2, body, rule}, Rec_rect{21, 31, 118, 30, 1, with_alpha(rule, 0x26), none},
            Rec_line{21, 60, 139, 60, 1.0f, with_alpha(rule, 0x88)},
            text(FontSlot::SANS_BOLD, 13, 30, 38, tok(Token::ink_bright), "inner")};
  };
  const Colour oc = tok(Token::orange_chip_border);
  struct Case {
    const char* what;
    D2NodeBox n;
    std::vector<Recorded_call> want;
  } cases[] = {
      {"box", node(D2Shape::Box, "api"), {Rec_rect{20, 30, 120, 60, 3, fill, accent}, centred(20, 120, 51, "api")}},
      {"queue", node(D2Shape::Queue, "jobs"),
       {Rec_rect{20, 30, 120, 60, 30, fill, accent}, centred(20, 120, 51, "jobs")}},
      {"page (fold of 12)", node(D2Shape::Page, "doc"),
       {Rec_rect{20, 30, 120, 60, 3, fill, accent}, Rec_line{128, 30, 140, 42, 1.4f, accent},
        Rec_line{128, 30, 128, 42, 1.1f, accent}, Rec_line{128, 42, 140, 42, 1.1f, accent},
        centred(20, 120, 51, "doc")}},
      {"package with its tab above", node(D2Shape::Package, "pkg"),
       {Rec_rect{20, 30, 120, 60, 3, fill, accent}, Rec_rect{20, 23, 40, 8, 1, fill, accent},
        centred(20, 120, 51, "pkg")}},
      {"three-line box label", node(D2Shape::Box, "one\ntwo\nthree"),
       {Rec_rect{20, 30, 120, 60, 3, fill, accent}, centred(20, 120, 34, "one"), centred(20, 120, 51, "two"),
        centred(20, 120, 68, "three")}},
      {"diamond", node(D2Shape::Diamond, "ok?"),
       {Rec_rect{40, 40, 80, 40, 2, tok(Token::orange_chip_bg), none}, Rec_line{80, 30, 140, 60, 1.6f, oc},
        Rec_line{140, 60, 80, 90, 1.6f, oc}, Rec_line{80, 90, 20, 60, 1.6f, oc}, Rec_line{20, 60, 80, 30, 1.6f, oc},
        about(80, 54, "ok?")}},
      {"oval", node(D2Shape::Oval, "o"), {Rec_rect{20, 30, 120, 60, 30, fill, accent}, centred(20, 120, 53, "o")}},
      {"square circle", node(D2Shape::Circle, "c", 20, 30, 60, 60),
       {Rec_rect{20, 30, 60, 60, 30, fill, accent}, centred(20, 60, 53, "c")}},
      {"cloud", node(D2Shape::Cloud, "sky"), {Rec_rect{20, 30, 120, 60, 30, fill, accent}, centred(20, 120, 53, "sky")}},
      {"hexagon", node(D2Shape::Hexagon, "hex"),
       {Rec_rect{30, 31, 100, 58, 2, fill, none}, Rec_line{40, 30, 120, 30, 1.6f, accent},
        Rec_line{120, 30, 140, 60, 1.6f, accent}, Rec_line{140, 60, 120, 90, 1.6f, accent},
        Rec_line{120, 90, 40, 90, 1.6f, accent}, Rec_line{40, 90, 20, 60, 1.6f, accent},
        Rec_line{20, 60, 40, 30, 1.6f, accent}, centred(20, 120, 54, "hex")}},
      {"person: head and body", node(D2Shape::Person, "user"),
       {Rec_rect{71, 32, 18, 18, 9, fill, accent}, Rec_rect{20, 54, 120, 34, 6, fill, accent}, about(80, 64, "user")}},
      {"text: no outline, regular weight", node(D2Shape::Text, "note"),
       {text(FontSlot::SANS, 13, 20 + (120 - tw(FontSlot::SANS, 13, "note")) / 2, 53, tok(Token::ink_bright),
             "note")}},
      {"container, odd depth", odd, container(with_alpha(tok(Token::bg_panel), 0xb8))},
      {"container, even depth", even, container(with_alpha(tok(Token::bg_cell_hdr), 0x99))},
  };
  for (const auto& c : cases) EXPECT_EQ(scene_calls(scene_with({c.n})), c.want) << c.what;

  // A diamond draws its label as one clipped text, line feeds and all.
  auto diamond = scene_calls(scene_with({node(D2Shape::Diamond, "one\ntwo\nthree")}));
  EXPECT_EQ(only<Rec_text>(diamond).size(), 1u);
}

TEST(D2Draw, CylinderRimsAndSides) {
  // nh 60: rim 9.6, r 9; the body between the rims, straight sides, a full top ellipse of 20 segments
  // and the lower half of the bottom one in 14.
  auto calls = scene_calls(scene_with({node(D2Shape::Cylinder, "db")}));
  const Colour stroke = tok(Token::cyan_chip_border);
  ASSERT_EQ(calls.size(), 1u + 2 + 20 + 14 + 1);
  EXPECT_EQ(calls[0], Recorded_call(Rec_rect{20, 39, 120, 42, 0, tok(Token::cyan_chip_bg), 0}));
  EXPECT_EQ(calls[1], Recorded_call(Rec_line{20, 39, 20, 81, 1.5f, stroke}));
  EXPECT_EQ(calls[2], Recorded_call(Rec_line{140, 39, 140, 81, 1.5f, stroke}));
  auto top = only<Rec_line>({calls.begin() + 3, calls.begin() + 23});
  auto bottom = only<Rec_line>({calls.begin() + 23, calls.begin() + 37});
  EXPECT_EQ(std::pair(top.front().x0, top.front().y0), std::pair(140, 39));
  EXPECT_EQ(std::pair(top.back().x1, top.back().y1), std::pair(140, 39));
  EXPECT_EQ(std::pair(bottom.front().x0, bottom.front().y0), std::pair(140, 81));
  EXPECT_EQ(std::pair(bottom.back().x1, bottom.back().y1), std::pair(20, 81));
  for (const auto& l : top) EXPECT_LE(std::abs(l.y0 - 39), 9);
  for (const auto& l : bottom) EXPECT_GE(std::min(l.y0, l.y1), 81);
  EXPECT_EQ(calls.back(), Recorded_call(centred(20, 120, 53, "db", tok(Token::ink_bright))));
}

TEST(D2Draw, StylesReplaceDefaultColours) {
  struct Case {
    const char* what;
    std::optional<std::string> fill, stroke, font;
    Colour want_fill, want_border, want_ink;
  } cases[] = {
      {"all three named", "red", "#0f8", "Blue", Colour(0xda1e28ffu), 0x00ff88ff, 0x0f62feff},
      {"a word that is no colour keeps the default", "salmon", "#12345", "bold", tok(Token::bg_cell_hdr),
       tok(Token::accent), tok(Token::ink_bright)},
      {"fill none: unfilled with its outline", "none", std::nullopt, std::nullopt, 0, tok(Token::accent),
       tok(Token::ink_bright)},
  };
  for (const auto& c : cases) {
    D2NodeBox n = node(D2Shape::Box, "api");
    n.style.fill = c.fill, n.style.stroke = c.stroke, n.style.font_color = c.font;
    EXPECT_EQ(scene_calls(scene_with({n})),
              (std::vector<Recorded_call>{Rec_rect{20, 30, 120, 60, 3, c.want_fill, c.want_border},
                                          centred(20, 120, 51, "api", c.want_ink)}))
        << c.what;
  }
  // A dashed diamond outline: dashes of 6.6 px instead of four whole sides.
  D2NodeBox d = node(D2Shape::Diamond, "x");
  d.style.stroke_dash = 3;
  auto lines = only<Rec_line>(scene_calls(scene_with({d})));
  EXPECT_GT(lines.size(), 8u);
  for (const auto& l : lines) EXPECT_EQ(l.width, 1.6f);
}

TEST(D2Draw, TableRows) {
  D2NodeBox t = node(D2Shape::Sql_table, "users", 20, 30, 160, 100);
  t.rows = {{"id", "int", "Primary_Key"}, {"name", "text", ""}, {"ref", "", "fk"}, {"hidden", "int", "unique"}};
  const Colour accent = tok(Token::accent), hair = tok(Token::rule_hairline), ink = tok(Token::ink_primary);
  // Header 30, rows 22 from y 64; the fourth row would end at 152, beyond 130 + 2.
  EXPECT_EQ(scene_calls(scene_with({t})),
            (std::vector<Recorded_call>{
                Rec_rect{20, 30, 160, 100, 2, tok(Token::bg_panel), accent},
                Rec_rect{21, 31, 158, 30, 1, with_alpha(accent, 0x38), 0},
                Rec_line{21, 60, 179, 60, 1.0f, accent},
                text(FontSlot::SANS_BOLD, 13, 30, 38, tok(Token::ink_bright), "users"),
                text(FontSlot::MONO, 11, 28, 69, ink, "id : int  [PK]"),
                Rec_line{24, 86, 176, 86, 1.0f, hair},
                text(FontSlot::MONO, 11, 28, 91, ink, "name : text"),
                Rec_line{24, 108, 176, 108, 1.0f, hair},
                text(FontSlot::MONO, 11, 28, 113, ink, "ref  [FK]"),
            }));
  // A row may end up to 2 px below the box; other constraints stay in lower case.
  t.h = 98;
  t.rows = {{"a", "", "UNQ"}, {"b", "", "Check"}, {"c", "", "unique"}};
  auto rows = only<Rec_text>(scene_calls(scene_with({t})));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].text, "a  [UNQ]");
  EXPECT_EQ(rows[2].text, "b  [check]");
  EXPECT_EQ(rows[3].text, "c  [UNQ]");
  t.h = 97;
  EXPECT_EQ(only<Rec_text>(scene_calls(scene_with({t}))).size(), 3u);
  // A class is drawn as a table; a long row is clipped to the box.
  t.shape = D2Shape::Class;
  t.rows = {{"a_rather_long_method_name", "(int, int) -> int", ""}};
  rows = only<Rec_text>(scene_calls(scene_with({t})));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].text.ends_with("…"));
  EXPECT_LE(rows[1].advance, 160 - 16);
}

TEST(D2Draw, EdgesArrowheadsAndLabels) {
  // One node far outside keeps the scene from being empty without drawing anything.
  const D2NodeBox away = node(D2Shape::Box, "away", 2000, 2000);
  D2SceneEdge e;
  e.points = {{20, 20}, {20, 80}, {100, 80}};
  e.src_arrow = e.dst_arrow = true;
  e.label = "calls";
  e.label_at = D2_diagram::D2Point{60, 80};
  const Colour c = tok(Token::ink_muted1);
  const int bw = tw(FontSlot::SANS, 11, "calls") + 12;
  EXPECT_EQ(scene_calls(scene_with({away}, {e})),
            (std::vector<Recorded_call>{
                Rec_line{20, 20, 20, 80, 1.5f, c}, Rec_line{20, 80, 100, 80, 1.5f, c},
                // Head at the end (8.5 px: base at x 91.5, half width 4.42) …
                Rec_line{100, 80, 91, 84, 1.8f, c}, Rec_line{100, 80, 91, 75, 1.8f, c},
                Rec_line{91, 84, 91, 75, 1.4f, c},
                // … and at the start, pointing up.
                Rec_line{20, 20, 24, 28, 1.8f, c}, Rec_line{20, 20, 15, 28, 1.8f, c}, Rec_line{24, 28, 15, 28, 1.4f, c},
                Rec_rect{60 - bw / 2, 72, bw, 17, 3, with_alpha(tok(Token::bg_panel), 0xe8), tok(Token::rule_notebook)},
                text(FontSlot::SANS, 11, 60 - bw / 2 + 6, 75, tok(Token::ink_primary), "calls"),
            }));

  // No arrow flags, an empty label, a stroke colour and a dash.
  D2SceneEdge plain;
  plain.points = {{0, 10}, {30, 10}};
  plain.label_at = D2_diagram::D2Point{15, 10};
  plain.stroke = "red";
  plain.stroke_dash = 5;
  const Colour red = Colour(0xda1e28ffu);
  EXPECT_EQ(scene_calls(scene_with({away}, {plain})),
            (std::vector<Recorded_call>{Rec_line{0, 10, 11, 10, 1.5f, red}, Rec_line{20, 10, 30, 10, 1.5f, red}}));
  // An unknown stroke word keeps the default colour.
  plain.stroke = "salmon";
  plain.stroke_dash = 0;
  EXPECT_EQ(scene_calls(scene_with({away}, {plain})),
            (std::vector<Recorded_call>{Rec_line{0, 10, 30, 10, 1.5f, c}}));
}

TEST(D2Draw, ViewportFrameAndCulling) {
  const D2Scene s = scene_with({node(D2Shape::Box, "api")});
  // Too narrow, too low, or scrolled out of the body: nothing at all.
  EXPECT_TRUE(draw(s, at_scale(1.0), 0, 0, 23, 200).empty());
  EXPECT_TRUE(draw(s, at_scale(1.0), 0, 0, 300, 23).empty());
  EXPECT_TRUE(draw(s, at_scale(1.0), 0, 100, 300, 200, 300, 400).empty());
  EXPECT_TRUE(draw(s, at_scale(1.0), 0, 100, 300, 200, 0, 100).empty());

  // The clip is the visible part of the viewport; the background is the whole viewport.
  auto calls = draw(s, at_scale(1.0), 10, 100, 300, 200, 150, 250);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], Recorded_call(Rec_clip{10, 150, 300, 100}));
  EXPECT_EQ(calls[1], Recorded_call(Rec_rect{10, 100, 300, 200, 0, tok(Token::bg_code), tok(Token::rule_hairline)}));

  // Culling: a node whose box lies more than 4 px outside the viewport is not drawn.
  struct Case {
    double pan_x, pan_y;
    bool drawn;
  } cases[] = {{0, 0, true},     {-145, 0, false}, {-144, 0, true}, {285, 0, false}, {284, 0, true},
               {0, -95, false}, {0, -94, true},   {0, 175, false}, {0, 174, true}};
  for (const auto& c : cases) {
    auto nodes = scene_calls(s, at_scale(1.0, c.pan_x, c.pan_y));
    EXPECT_EQ(!nodes.empty(), c.drawn) << c.pan_x << "," << c.pan_y;
  }
}

TEST(D2Draw, GridMovesWithTheDiagram) {
  const D2Scene s = scene_with({node(D2Shape::Box, "api")});
  auto dots = [&](const D2View& v) {
    std::set<std::pair<int, int>> out;
    for (const auto& c : draw(s, v, 5, 7, 300, 200))
      if (is_dot(c)) out.emplace(std::get<Rec_rect>(c).x, std::get<Rec_rect>(c).y);
    return out;
  };
  // Scale 1, origin (5, 7): every 24 px from the viewport corner.
  auto one = dots(at_scale(1.0));
  EXPECT_EQ(one.size(), 13u * 9u);
  EXPECT_TRUE(one.contains({5, 7}));
  EXPECT_TRUE(one.contains({5 + 24, 7 + 48}));
  EXPECT_FALSE(one.contains({5 + 14, 7}));
  // Panning by whole spacings leaves the picture; by less it moves the dots.
  EXPECT_EQ(dots(at_scale(1.0, 24, -48)), one);
  auto moved = dots(at_scale(1.0, 10, 3));
  EXPECT_TRUE(moved.contains({15, 10}));
  EXPECT_TRUE(dots(at_scale(1.0, -10, 0)).contains({5 + 14, 7}));
  // Scale 0.5: 14 px, the smallest spacing (24 × 0.5 would be 12). The origin is then at (80, 57).
  auto half = dots(at_scale(0.5));
  EXPECT_TRUE(half.contains({5 + (75 % 14), 7 + (50 % 14)}));
  EXPECT_TRUE(half.contains({5 + (75 % 14) + 14, 7 + (50 % 14) + 14}));
  EXPECT_FALSE(half.contains({5 + (75 % 14) + 12, 7 + (50 % 14)}));
  // Dots stop 2 px before the right and bottom edges.
  for (const auto& [x, y] : half) {
    EXPECT_LT(x, 5 + 300 - 2);
    EXPECT_LT(y, 7 + 200 - 2);
  }
}

TEST(D2Draw, EmptyDiagramShowsOnlyTheMessage) {
  D2Scene s = scene_with({});
  D2SceneEdge e;
  e.points = {{0, 0}, {50, 50}};
  e.dst_arrow = true;
  s.edges = {e};
  s.edge_count = 1;
  auto calls = draw(s, at_scale(0.0), 10, 20, 600, 200);
  const std::string msg = "Empty D2 diagram — switch to Source to add nodes & edges (e.g. api -> db)";
  const int w = tw(FontSlot::SANS, 12, msg);
  EXPECT_EQ(calls.back(), Recorded_call(text(FontSlot::SANS, 12, 10 + std::max(12, (600 - w) / 2), 20 + 100 - 6,
                                             tok(Token::ink_muted5), msg)));
  // Nothing but the frame, the dots and the message: no edge lines, no badge.
  EXPECT_TRUE(only<Rec_line>(calls).empty());
  EXPECT_EQ(only<Rec_text>(calls).size(), 1u);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), is_dot), std::ptrdiff_t(calls.size() - 3));
  // A viewport narrower than the message starts it 12 px in.
  EXPECT_EQ(only<Rec_text>(draw(s, at_scale(0.0), 10, 20, 100, 200)).back().x, 22);
}

TEST(D2Draw, StatusBadge) {
  D2Scene s = scene_with({node(D2Shape::Box, "api")});
  s.width = 400, s.height = 200;
  s.edge_count = 3;  // counts come from the scene, not from its lists
  auto badge = [&](const D2View& v, int w, int h) -> std::vector<Recorded_call> {
    auto calls = draw(s, v, 0, 0, w, h);
    auto* t = std::get_if<Rec_text>(&calls.back());
    if (!t || !t->text.ends_with("drag to pan")) return {};
    return {calls.end() - 2, calls.end()};
  };
  // Fit mode at scale 1.0.
  const std::string fit = "Fit 100% · 1 nodes · 3 edges · drag to pan";
  const int bw = tw(FontSlot::SANS, 10, fit) + 14;
  EXPECT_EQ(badge(at_scale(0.0), 424, 224),
            (std::vector<Recorded_call>{
                Rec_rect{424 - bw - 8, 200, bw, 18, 2, with_alpha(tok(Token::bg_panel), 0xd8), tok(Token::rule_hairline)},
                text(FontSlot::SANS, 10, 424 - bw - 8 + 7, 204, tok(Token::ink_muted3), fit)}));
  // After a zoom the Fit prefix goes; the percentage is the effective scale rounded.
  D2View v = at_scale(0.0);
  zoom_at(0, 0, 424, 224, 100, 100, 1.15, v, s);
  auto zoomed = badge(v, 424, 224);
  ASSERT_EQ(zoomed.size(), 2u);
  EXPECT_EQ(std::get<Rec_text>(zoomed[1]).text, "115% · 1 nodes · 3 edges · drag to pan");
  EXPECT_EQ(std::get<Rec_text>(badge(at_scale(0.333), 424, 224)[1]).text, "33% · 1 nodes · 3 edges · drag to pan");
  // Only where it fits: h > 56 and bw + 16 < w.
  EXPECT_TRUE(badge(at_scale(0.0), 424, 56).empty());
  EXPECT_FALSE(badge(at_scale(0.0), 424, 57).empty());
  // (A fixed scale, so that the text does not change with the width.)
  const int bw1 = tw(FontSlot::SANS, 10, "100% · 1 nodes · 3 edges · drag to pan") + 14;
  EXPECT_TRUE(badge(at_scale(1.0), bw1 + 16, 224).empty());
  EXPECT_FALSE(badge(at_scale(1.0), bw1 + 17, 224).empty());
}

TEST(D2Draw, LaidOutSourceDrawsItsNodesEdgesAndRows) {
  const D2Scene s = D2_diagram::parse_and_layout(
      "api -> db: reads\ndb.shape: cylinder\nusers: { shape: sql_table; id: int { constraint: primary_key } }\n"
      "api -> users");
  ASSERT_EQ(s.node_count, 3);
  ASSERT_EQ(s.edge_count, 2);
  D2View v = create_view();
  const int x = 40, y = 30, w = 700, h = 400;
  auto calls = draw(s, v, x, y, w, h);
  const Transform t = effective_transform(x, y, w, h, v, s);
  auto sx = [&](double px) { return int(std::lround(px * t.s + t.ox)); };
  auto sy = [&](double py) { return int(std::lround(py * t.s + t.oy)); };
  auto texts = only<Rec_text>(calls);
  auto rects = only<Rec_rect>(calls);
  auto lines = only<Rec_line>(calls);
  auto has_text = [&](std::string_view label) {
    return std::any_of(texts.begin(), texts.end(), [&](const Rec_text& r) { return r.text == label; });
  };
  for (const auto& n : s.nodes) {
    EXPECT_TRUE(has_text(n.label)) << n.id;
    if (n.shape == D2Shape::Cylinder) continue;  // its body starts below the rim
    EXPECT_TRUE(std::any_of(rects.begin(), rects.end(), [&](const Rec_rect& r) {
      return r.x == sx(n.x) && r.y == sy(n.y) && r.w == std::max(2, int(std::lround(n.w * t.s)));
    })) << n.id;
  }
  EXPECT_TRUE(has_text("id : int  [PK]"));
  EXPECT_TRUE(has_text("reads"));
  // Each edge ends in a head whose tip is its last point.
  for (const auto& e : s.edges) {
    const int tx = sx(e.points.back().first), ty = sy(e.points.back().second);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const Rec_line& l) { return l.x0 == tx && l.y0 == ty && l.width == 1.8f; }),
              2)
        << e.src << " -> " << e.dst;
  }
  EXPECT_TRUE(std::get<Rec_text>(calls.back()).text.starts_with("Fit "));
}
