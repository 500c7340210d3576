#pragma once
// D2 diagrams: the accepted subset of the D2 language, parsed and laid out into a scene of placed
// nodes and routed edges. `parse_and_layout` is the whole public surface.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace D2_diagram {

enum class D2Direction { Down, Right, Left, Up };

enum class D2Shape {
  Box, Cylinder, Diamond, Oval, Circle, Hexagon, Cloud, Person, Queue, Page, Package, Sql_table, Class, Text,
};

struct D2NodeStyle {
  std::optional<std::string> fill;
  std::optional<std::string> stroke;
  std::optional<std::string> font_color;
  int stroke_dash = 0;
  bool operator==(const D2NodeStyle&) const = default;
};

struct D2TableRow {
  std::string name;
  std::string type;
  std::string constraint;
  bool operator==(const D2TableRow&) const = default;
};

struct D2NodeBox {
  std::string id;
  std::string label;
  D2Shape shape = D2Shape::Box;
  bool is_container = false;
  int depth = 0;
  double x = 0, y = 0, w = 0, h = 0;
  D2NodeStyle style;
  std::vector<D2TableRow> rows;
};

using D2Point = std::pair<double, double>;

struct D2SceneEdge {
  std::string src, dst;
  std::string label;
  bool src_arrow = false, dst_arrow = false;
  std::vector<D2Point> points;
  std::optional<D2Point> label_at;
  std::optional<std::string> stroke;
  int stroke_dash = 0;
};

struct D2Scene {
  double width = 0, height = 0;
  D2Direction direction = D2Direction::Down;
  std::vector<D2NodeBox> nodes;
  std::vector<D2SceneEdge> edges;
  int node_count = 0, edge_count = 0;
};

// Accepts any text and always gives a scene (at least 180 × 110).
D2Scene parse_and_layout(std::string_view source);

}  // namespace D2_diagram
