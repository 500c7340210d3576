/*
 * Checks the path from D2 source to a drawn scene in three stages. The parse tests tokenize and
 * evaluate source into a D2State and look at its nodes, edges and roots. The layout tests run
 * parse_and_layout and compare positions, sizes and edge points, partly as exact numbers and
 * partly as relations such as one box lying above another. The routing tests call route_edge
 * directly with hand-made boxes, so they do not depend on layout.
 */
#include "mox_workspace/d2_diagram.hpp"
#include "mox_workspace/d2_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace D2_diagram;

// Evaluates the source at the root scope and stops before layout. The statements are applied to a
// fresh state, so no case sees the nodes of another.
D2State parsed(std::string_view src) {
  D2State st = empty_state();
  eval_stmts(st, {}, tokenize_stmts(src));
  return st;
}

// Throws for an unknown id, so a missing box fails the test, and one test relies on the throw to
// show that a table row has no box. The reference points into the scene, which must outlive it.
const D2NodeBox& box(const D2Scene& s, std::string_view id) {
  for (const auto& b : s.nodes)
    if (b.id == id) return b;
  throw std::out_of_range(std::string(id));
}

struct Rect {
  double x, y, w, h;
};

// The id is added to each message because a failure is reported here and not at the calling line.
void expect_box(const D2Scene& s, std::string_view id, Rect r) {
  const D2NodeBox& b = box(s, id);
  EXPECT_DOUBLE_EQ(b.x, r.x) << id;
  EXPECT_DOUBLE_EQ(b.y, r.y) << id;
  EXPECT_DOUBLE_EQ(b.w, r.w) << id;
  EXPECT_DOUBLE_EQ(b.h, r.h) << id;
}

TEST(D2Parse, EdgesAndArrows) {
  // The expected fields run source, target, label, head at source, head at target, stroke, dash.
  // "a <- b" is stored turned round, as b to a with its head at the target. In a chain the label
  // goes to the last edge alone, while a style block applies to both edges: "jobs" sits on b to c,
  // but blue is on a to b as well.
  struct Case {
    std::string src;
    std::vector<D2Edge> edges;
  } cases[] = {
      {"a -> b -> c: jobs", {{"a", "b", "", false, true, {}, 0}, {"b", "c", "jobs", false, true, {}, 0}}},
      {"a <- b", {{"b", "a", "", false, true, {}, 0}}},
      {"a <-> b", {{"a", "b", "", true, true, {}, 0}}},
      {"a -- b", {{"a", "b", "", false, false, {}, 0}}},
      {"a--b", {{"a", "b", "", false, false, {}, 0}}},
      {"x -> x: retry", {{"x", "x", "retry", false, true, {}, 0}}},
      {"a -> : lbl", {}},
      {"-> b", {}},
      {"g: { a -> b }", {{"g.a", "g.b", "", false, true, {}, 0}}},
      {"a -> b: { style.stroke: red; style.stroke-dash: 3 }", {{"a", "b", "", false, true, "red", 3}}},
      {"a -> b -> c { style: { stroke: blue } }", {{"a", "b", "", false, true, "blue", 0}, {"b", "c", "", false, true, "blue", 0}}},
      {"(a -> b)[0].style.stroke: red", {}},
  };
  for (const auto& c : cases) {
    D2State st = parsed(c.src);
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(st.edges.size(), c.edges.size()) << c.src;
    for (size_t i = 0; i < c.edges.size(); ++i) {
      const D2Edge& got = st.edges[i];
      const D2Edge& want = c.edges[i];
      EXPECT_EQ(got.src, want.src) << c.src;
      EXPECT_EQ(got.dst, want.dst) << c.src;
      EXPECT_EQ(got.label, want.label) << c.src;
      EXPECT_EQ(got.src_arrow, want.src_arrow) << c.src;
      EXPECT_EQ(got.dst_arrow, want.dst_arrow) << c.src;
      EXPECT_EQ(got.stroke, want.stroke) << c.src;
      EXPECT_EQ(got.stroke_dash, want.stroke_dash) << c.src;
    }
  }
  // An edge without a target still creates its source node, but one without a source creates
  // nothing. A reference to an edge by index creates neither nodes nor edges.
  EXPECT_TRUE(parsed("a -> : lbl").nodes.contains("a"));
  EXPECT_TRUE(parsed("-> b").nodes.empty());
  EXPECT_TRUE(parsed("(a -> b)[0].style.stroke: red").nodes.empty());
}

TEST(D2Parse, NodesLabelsAttributesAndStyles) {
  // label_explicit tells a label that was written from the default, which is the last part of the
  // path. "a.label:" therefore gives an explicit empty label, while "a:" keeps the default "a".
  // Quotes hold a dotted name together, so "a.b" followed by .c is labelled c. Inside a block
  // SHAPE works in any case, but STYLE is not recognised and becomes part of a node path. An
  // unknown shape falls back to Box, and a negative or unreadable dash to 0.
  struct Case {
    std::string src, id;
    std::string label;
    bool label_explicit;
    D2Shape shape;
    std::optional<std::string> fill;
    int dash;
  } cases[] = {
      {"a: { style.fill: red }", "a", "a", false, D2Shape::Box, "red", 0},
      {"a.style.fill: red", "a", "a", false, D2Shape::Box, "red", 0},
      {"a.style: { fill: red }", "a", "a", false, D2Shape::Box, "red", 0},
      {"a: {\n style.fill: #0F62FE\n}", "a", "a", false, D2Shape::Box, std::nullopt, 0},  // "#" starts a comment
      {"a: { style.fill: \"#0F62FE\" }", "a", "a", false, D2Shape::Box, "#0F62FE", 0},
      {"a: \"x: y\"", "a", "x: y", true, D2Shape::Box, std::nullopt, 0},
      {"a: \"line\\none \\\"q\\\"\"", "a", "line\none \"q\"", true, D2Shape::Box, std::nullopt, 0},
      {"a: 'mismatched\"", "a", "'mismatched\"", true, D2Shape::Box, std::nullopt, 0},
      {"a.label:", "a", "", true, D2Shape::Box, std::nullopt, 0},
      {"a:", "a", "a", false, D2Shape::Box, std::nullopt, 0},
      {"a.shape: circle", "a", "a", false, D2Shape::Circle, std::nullopt, 0},
      {"a.shape: nonsense", "a", "a", false, D2Shape::Box, std::nullopt, 0},
      {"a: { SHAPE: DB }", "a", "a", false, D2Shape::Cylinder, std::nullopt, 0},
      {"a.label: Front door", "a", "Front door", true, D2Shape::Box, std::nullopt, 0},
      {"a.style.stroke-dash: 0x10", "a", "a", false, D2Shape::Box, std::nullopt, 16},
      {"a.style.stroke-dash: -3", "a", "a", false, D2Shape::Box, std::nullopt, 0},
      {"a.style.stroke-dash: x", "a", "a", false, D2Shape::Box, std::nullopt, 0},
      {"a: { STYLE.fill: red }", "a.STYLE.fill", "red", true, D2Shape::Box, std::nullopt, 0},
      {"\"a.b\".c", "a.b.c", "c", false, D2Shape::Box, std::nullopt, 0},
      {"a . . b", "a.b", "b", false, D2Shape::Box, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    D2State st = parsed(c.src);
    auto it = st.nodes.find(c.id);
    // Stops before the iterator is dereferenced if the node was not created.
    ASSERT_NE(it, st.nodes.end()) << c.src;
    const D2Node& n = it->second;
    EXPECT_EQ(n.label, c.label) << c.src;
    EXPECT_EQ(n.label_explicit, c.label_explicit) << c.src;
    EXPECT_EQ(n.shape, c.shape) << c.src;
    EXPECT_EQ(n.fill, c.fill) << c.src;
    EXPECT_EQ(n.stroke_dash, c.dash) << c.src;
  }
}

TEST(D2Parse, ScopesDirectionsAndWhatIsIgnored) {
  EXPECT_EQ(parsed("").direction, D2Direction::Down);
  EXPECT_TRUE(parsed("# only a comment\n").nodes.empty());
  EXPECT_EQ(parsed("direction: right").direction, D2Direction::Right);
  EXPECT_EQ(parsed("direction: sideways").direction, D2Direction::Down);
  // At the top level the word direction must be in lower case; inside a container its case does
  // not matter. An unknown value leaves Down in place.
  EXPECT_EQ(parsed("Direction: right").direction, D2Direction::Down);
  EXPECT_EQ(parsed("g: { direction: lr }").nodes.at("g").direction, D2Direction::Right);
  EXPECT_EQ(parsed("g: { Direction: up }").nodes.at("g").direction, D2Direction::Up);
  // Attribute words at the top level change nothing and create no node.
  for (std::string src : {"shape: circle", "label: x", "icon", "style.fill: red"}) EXPECT_TRUE(parsed(src).nodes.empty()) << src;

  // Naming a and b again in the edge adds no second root, and roots keep the order of the source.
  D2State st = parsed("a; b; a -> b");
  EXPECT_EQ(st.roots, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(st.edges.size(), 1u);
  // The colon before a block is optional, and a block alone does not count as a label.
  for (std::string src : {"a { b }", "a: { b }"}) {
    D2State s = parsed(src);
    EXPECT_TRUE(s.nodes.contains("a.b")) << src;
    EXPECT_EQ(s.nodes.at("a").label, "a") << src;
  }
  // Text after an unmatched "}" is not read.
  EXPECT_EQ(parsed("a\n}\nb").roots, (std::vector<std::string>{"a"}));
  // An unclosed "{" runs to the end.
  EXPECT_TRUE(parsed("g: {\n a\n b").nodes.contains("g.b"));

  // A table column is stored as a child node whose label is its type, so "int" is the explicit
  // label of users.id.
  D2State t = parsed("users: { shape: sql_table; id: int { constraint: primary_key } }");
  EXPECT_EQ(t.nodes.at("users").shape, D2Shape::Sql_table);
  EXPECT_EQ(t.nodes.at("users.id").label, "int");
  EXPECT_TRUE(t.nodes.at("users.id").label_explicit);
  EXPECT_EQ(t.nodes.at("users.id").constraint, "primary_key");
}

TEST(D2Parse, DeepNestingIsBoundedNotRecursedInto) {
  // The braces are nested 10000 deep. The excess must be given up without losing the statement
  // after the block, which is why b is checked too.
  std::string deep(10000, '{');
  deep = "a: " + deep + "x" + std::string(10000, '}') + "\nb";
  D2State st = parsed(deep);
  EXPECT_TRUE(st.nodes.contains("a"));
  EXPECT_TRUE(st.nodes.contains("b"));
  // A path of 10001 parts is dropped whole and leaves no partial chain of parents.
  std::string path = "n";
  for (int i = 0; i < 10000; ++i) path += ".n";
  EXPECT_TRUE(parsed(path).nodes.empty());
  // The braces here are never closed, and layout must still give a scene of at least the minimum
  // width.
  D2Scene s = parse_and_layout(std::string(10000, '{') + "a");
  EXPECT_GE(s.width, 180);
}

TEST(D2Layout, WorkedNumbers) {
  D2Scene one = parse_and_layout("a");
  // The margin is 28 and the smallest node 108 by 44. The scene would need 28+108+28 = 164 by 100,
  // which is raised to the minimum of 180 by 110.
  expect_box(one, "a", {28, 28, 108, 44});
  EXPECT_DOUBLE_EQ(one.width, 180);
  EXPECT_DOUBLE_EQ(one.height, 110);

  D2Scene down = parse_and_layout("a -> b: x");
  expect_box(down, "a", {28, 28, 108, 44});
  // Layers are 64 apart: 28+44+64 = 136, and the height is 136+44+28 = 208.
  expect_box(down, "b", {28, 136, 108, 44});
  EXPECT_DOUBLE_EQ(down.width, 180);
  EXPECT_DOUBLE_EQ(down.height, 208);
  ASSERT_EQ(down.edges.size(), 1u);
  // The edge runs down the shared centre, x = 28+54 = 82, from the bottom of a to the top of b.
  // The label sits 8 to the right of its midpoint, at 90, 104.
  EXPECT_EQ(down.edges[0].points, (std::vector<D2Point>{{82, 72}, {82, 136}}));
  EXPECT_EQ(down.edges[0].label_at, D2Point(90, 104));
  EXPECT_FALSE(parse_and_layout("a -> b").edges[0].label_at);

  D2Scene right = parse_and_layout("direction: right\na -> b");
  // The same gap now runs sideways: 28+108+64 = 200.
  expect_box(right, "b", {200, 28, 108, 44});
  EXPECT_DOUBLE_EQ(right.width, 336);
  EXPECT_DOUBLE_EQ(right.height, 110);
  EXPECT_EQ(right.edges[0].points, (std::vector<D2Point>{{136, 50}, {200, 50}}));

  D2Scene g = parse_and_layout("g: { a; b }");
  // The container adds 22 on either side of its children, which stand 32 apart: 22+108+32+108+22 =
  // 292. It leaves 54 above them and 20 below: 54+44+20 = 118.
  expect_box(g, "g", {28, 28, 292, 118});
  expect_box(g, "g.a", {50, 82, 108, 44});
  expect_box(g, "g.b", {190, 82, 108, 44});
  EXPECT_EQ(box(g, "g.a").depth, 1);
  EXPECT_EQ(g.nodes[0].id, "g");  // containers first
  EXPECT_DOUBLE_EQ(g.width, 348);
  EXPECT_DOUBLE_EQ(g.height, 174);

  D2Scene t = parse_and_layout("t: { shape: sql_table; id: int { constraint: primary_key }; name }\nx -> t.id");
  // The width is compared with a tolerance because it is built from decimal fractions that have no
  // exact binary form.
  EXPECT_NEAR(box(t, "t").w, 195.2, 1e-9);
  EXPECT_DOUBLE_EQ(box(t, "t").h, 86);
  EXPECT_GT(box(t, "t").y, box(t, "x").y);  // the edge into a row still layers its table
  // A column without a type gets an empty type here, not its own name.
  EXPECT_EQ(box(t, "t").rows, (std::vector<D2TableRow>{{"id", "int", "primary_key"}, {"name", "", ""}}));
  EXPECT_EQ(t.edges.size(), 0u);  // an edge into a row is not drawn
  EXPECT_THROW(box(t, "t.id"), std::out_of_range);
}

TEST(D2Layout, LeafSizes) {
  struct Case {
    std::string src;
    // Width is 34 plus 7.6 a byte, held between 108 and 260: ten bytes give 110, and thirty would
    // give 262 but are cut to 260. Height starts at 44, and a second line adds 16. Some shapes
    // then enlarge the box, as the diamond does by 1.2 across and 1.5 down, and the circle makes
    // both sides equal.
    double w, h;
  } cases[] = {
      {"a", 108, 44},
      {"a.shape: cylinder", 108, 58},
      {"a.shape: diamond", 129.6, 66},
      {"a.shape: circle", 108, 108},
      {"a.shape: cloud", 126, 56},
      {"a.shape: person", 108, 70},
      {"a: abcdefghij", 110, 44},              // 10 bytes: 34 + 76
      {"a: " + std::string(30, 'x'), 260, 44},
      {"a: \"one\\ntwo\"", 108, 60},
  };
  for (const auto& c : cases) {
    D2Scene s = parse_and_layout(c.src);
    EXPECT_NEAR(box(s, "a").w, c.w, 1e-9) << c.src;
    EXPECT_NEAR(box(s, "a").h, c.h, 1e-9) << c.src;
  }
}

TEST(D2Layout, LayeringAndCycles) {
  D2Scene three = parse_and_layout("a -> b\na -> c\nb -> c");
  // The direct edge from a to c would allow c next to b; the edge from b pushes it one layer
  // further.
  EXPECT_LT(box(three, "a").y, box(three, "b").y);
  EXPECT_LT(box(three, "b").y, box(three, "c").y);  // longest path: three layers

  D2Scene cycle = parse_and_layout("a -> b\nb -> a");
  // The first edge decides the order and the second runs backwards. It must leave from the top of
  // b and reach the bottom of a, so it does not cross either box.
  EXPECT_LT(box(cycle, "a").y, box(cycle, "b").y);
  ASSERT_EQ(cycle.edges.size(), 2u);
  const D2NodeBox& a = box(cycle, "a");
  const D2NodeBox& b = box(cycle, "b");
  EXPECT_EQ(cycle.edges[1].points.front().second, b.y);        // top of b
  EXPECT_EQ(cycle.edges[1].points.back().second, a.y + a.h);   // bottom of a

  D2Scene lifted = parse_and_layout("cluster.api -> db");
  // The edge starts at an inner node but orders the outer boxes: db lies below the whole cluster.
  // The edge keeps its inner source id.
  EXPECT_LT(box(lifted, "cluster").y + box(lifted, "cluster").h, box(lifted, "db").y);
  ASSERT_EQ(lifted.edges.size(), 1u);
  EXPECT_EQ(lifted.edges[0].src, "cluster.api");

  D2Scene nested = parse_and_layout("g: { direction: right; a -> b }\ng -> c");
  // The direction of g holds for its children only, so c is still placed below it.
  EXPECT_DOUBLE_EQ(box(nested, "g.a").y, box(nested, "g.b").y);  // side by side inside g
  EXPECT_LT(box(nested, "g").y, box(nested, "c").y);
}

TEST(D2Route, Cases) {
  // Equal ids mark a self loop, drawn off the right side at x = 100+120 = 220. It leaves at 0.35
  // of the height, 50+15.4 = 65.4, and returns at 0.7, 80.8. It reaches 28 outwards, and its label
  // is 6 beyond that, halfway between the two heights.
  D2Route loop = route_edge(D2Direction::Down, {"n", 100, 50, 120, 44}, {"n", 100, 50, 120, 44});
  ASSERT_EQ(loop.points.size(), 4u);
  EXPECT_DOUBLE_EQ(loop.points[0].first, 220);
  EXPECT_DOUBLE_EQ(loop.points[0].second, 65.4);
  EXPECT_DOUBLE_EQ(loop.points[1].first, 248);
  EXPECT_DOUBLE_EQ(loop.points[2].second, 80.8);
  EXPECT_DOUBLE_EQ(loop.label_at.first, 254);
  EXPECT_DOUBLE_EQ(loop.label_at.second, 73.1);

  // Same layer in a Down diagram: side to side, label 8 above the midpoint.
  D2Route side = route_edge(D2Direction::Down, {"a", 0, 0, 100, 40}, {"b", 200, 10, 100, 40});
  EXPECT_EQ(side.points, (std::vector<D2Point>{{100, 20}, {200, 30}}));
  EXPECT_EQ(side.label_at, D2Point(150, 17));
  // Offset across a Down diagram: four points with two bends.
  D2Route bend = route_edge(D2Direction::Down, {"a", 0, 0, 100, 40}, {"b", 100, 100, 100, 40});
  // The bends lie halfway between the facing sides: from 40 to 100 gives y = 70.
  EXPECT_EQ(bend.points, (std::vector<D2Point>{{50, 40}, {50, 70}, {150, 70}, {150, 100}}));
  // Centres 10 apart in a Right diagram: bottom to top.
  D2Route across = route_edge(D2Direction::Right, {"a", 0, 0, 100, 40}, {"b", 10, 100, 100, 40});
  // The boxes overlap sideways, so leaving by the right side as usual would have the line double
  // back.
  EXPECT_EQ(across.points, (std::vector<D2Point>{{50, 40}, {60, 100}}));
  // Up routes like Down, Left like Right; Down and Right differ.
  D2Rect a{"a", 0, 0, 100, 40}, b{"b", 300, 200, 100, 40};
  EXPECT_EQ(route_edge(D2Direction::Up, a, b).points, route_edge(D2Direction::Down, a, b).points);
  EXPECT_EQ(route_edge(D2Direction::Left, a, b).points, route_edge(D2Direction::Right, a, b).points);
  EXPECT_NE(route_edge(D2Direction::Down, a, b).points, route_edge(D2Direction::Right, a, b).points);
}

// Two or more edges between one pair of nodes, either way: apart from each other, their ends on the
// same sides of the nodes, and their label boxes clear of each other.
TEST(D2Layout, EdgesBetweenTheSamePairAreDrawnApart) {
  // Covers both directions of layout, three edges in one pair, and a pair whose nodes also have
  // edges from a third node.
  struct Case {
    std::string src;
  } cases[] = {
      {"client -> server: request\nserver -> client: response"},
      {"direction: right\nclient -> server: request\nserver -> client: response"},
      {"client -> server: one\nclient -> server: two\nserver -> client: three"},
      {"client -> server: a\nserver -> client: b\nx -> server\nx -> client"},
  };
  constexpr double label_h = 18;  // a label box at zoom 1 is its text and 6 units of padding
  for (const auto& c : cases) {
    D2Scene s = parse_and_layout(c.src);
    // The pointers refer to edges inside the scene, so it must not change while they are in use.
    std::vector<const D2SceneEdge*> pair;
    for (const auto& e : s.edges)
      if ((e.src == "client" && e.dst == "server") || (e.src == "server" && e.dst == "client")) pair.push_back(&e);
    ASSERT_GE(pair.size(), 2u) << c.src;
    for (std::size_t i = 0; i < pair.size(); ++i) {
      const D2NodeBox& from = box(s, pair[i]->src);
      const auto [x0, y0] = pair[i]->points.front();
      // The comparisons are inclusive because an edge starts exactly on the border of its box.
      EXPECT_TRUE(x0 >= from.x && x0 <= from.x + from.w && y0 >= from.y && y0 <= from.y + from.h)
          << c.src << ": edge " << i << " leaves its node";
      // Running j below i compares every two edges once.
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_NE(pair[i]->points, pair[j]->points) << c.src;
        // A return edge on the same line has the same points in opposite order, which the plain
        // comparison above would miss.
        std::vector<D2Point> reversed(pair[j]->points.rbegin(), pair[j]->points.rend());
        EXPECT_NE(pair[i]->points, reversed) << c.src << ": drawn over each other";
        // Both labels must exist before they are dereferenced.
        ASSERT_TRUE(pair[i]->label_at && pair[j]->label_at) << c.src;
        // Demands distance in height alone, so labels that were clear of each other only sideways
        // would fail here.
        EXPECT_GE(std::abs(pair[i]->label_at->second - pair[j]->label_at->second), label_h) << c.src;
      }
    }
  }
}

}  // namespace
