#pragma once
// The D2 parser: statements from source text, then a parse state of nodes and edges. Used by the
// layout; not part of the public surface.

#include "mox_workspace/d2_diagram.hpp"

#include <cstdint>
#include <unordered_map>

namespace D2_diagram {

enum class D2Arrow { Forward, Backward, Both, Undirected };

struct D2Node {
  std::string id;
  std::optional<std::string> parent;
  std::string label;
  bool label_explicit = false;
  D2Shape shape = D2Shape::Box;
  std::optional<D2Direction> direction;
  std::optional<std::string> fill, stroke, font_color;
  int stroke_dash = 0;
  std::string constraint;
  std::vector<std::string> children;
};

struct D2Edge {
  std::string src, dst;
  std::string label;
  bool src_arrow = false, dst_arrow = false;
  std::optional<std::string> stroke;
  int stroke_dash = 0;
};

struct D2Stmt {
  bool is_block = false;
  std::string text;            // a line's statement, or a block's header
  std::vector<D2Stmt> items;   // a block's statements
};

struct D2State {
  std::unordered_map<std::string, D2Node> nodes;
  std::vector<std::string> roots;
  std::vector<D2Edge> edges;
  D2Direction direction = D2Direction::Down;
};

using Scope = std::vector<std::string>;

// Deeper nesting than this (blocks, or segments of one path) is dropped: a hostile diagram
// cannot exhaust the stack.
inline constexpr size_t max_nesting = 200;

D2State empty_state();
std::vector<D2Stmt> tokenize_stmts(std::string_view source);
void eval_stmts(D2State& st, const Scope& scope, const std::vector<D2Stmt>& items);
std::optional<std::string> ensure_node(D2State& st, const Scope& scope, const std::vector<std::string>& path);

std::string strip_comment(std::string_view line);
std::pair<std::string, std::optional<std::string>> split_colon(std::string_view text);
std::vector<std::string> split_dot_path(std::string_view key);
std::pair<std::vector<std::string>, std::vector<D2Arrow>> split_edge_chain(std::string_view key);
std::string unquote(std::string_view value);
bool is_indexed_edge_ref(std::string_view key);
std::optional<D2Shape> parse_shape(std::string_view text);
std::optional<D2Direction> parse_direction(std::string_view text);
bool is_reserved_attr(std::string_view name);



// The route of one edge between two placed rectangles.
struct D2Route {
  std::vector<D2Point> points;
  D2Point label_at;
};
struct D2Rect {
  std::string id;
  double x, y, w, h;
};
D2Route route_edge(D2Direction direction, const D2Rect& a, const D2Rect& b);

}  // namespace D2_diagram
