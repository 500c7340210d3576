/*
 * Turns D2 source into a scene of absolute boxes and routed edges. The parser fills a D2State,
 * which stays unchanged while Layout works on it: sizes are computed from the leaves up, siblings
 * are arranged in layers, and boxes are then placed from the roots down. Each step reads what the
 * one before stored, so a group can be arranged only once its members have sizes, and a node
 * placed only once its container has been arranged. Edges come last, since they are routed between
 * finished boxes.
 */
#include "mox_workspace/d2_parse.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace D2_diagram {

namespace {

constexpr double unit_per_byte = 7.6;
constexpr double min_text_w = 40;
constexpr double leaf_pad_w = 34;
constexpr double leaf_min_w = 108, leaf_max_w = 260;
constexpr double leaf_min_h = 44;
constexpr double title_band = 34;
constexpr double table_title_pad = 36, table_min_w = 148, table_row_pad = 28, table_max_w = 340;
constexpr double table_row_h = 22, table_bottom = 8;
constexpr double container_pad_x = 22, container_pad_y = 20, container_title_pad = 44;
constexpr double node_gap = 32, layer_gap = 64;
constexpr int ordering_passes = 2;
constexpr double margin = 28;
constexpr double min_scene_w = 180, min_scene_h = 110;

// An estimate from bytes, with no font measured: ten bytes give 76, and a multi-byte UTF-8
// character counts once for each of its bytes.
double approx_text_w(std::string_view s) { return unit_per_byte * double(s.size()); }

// Edges between the same two nodes, either way, would share one line and their labels one place.
// Each after the first is moved aside, alternately to either side and further out, and its label
// one label height past the one before; its ends stay on the sides the route chose.
constexpr double parallel_gap = 14, label_step = 22, side_margin = 6;

// Here k is the number of earlier edges between the same two nodes, so it starts at 1. Integer
// division pairs the steps: k = 1 gives +14, k = 2 gives -14, k = 3 gives +28.
void move_aside(D2Route& r, int k, const D2NodeBox& a, const D2NodeBox& b) {
  auto& pts = r.points;
  if (pts.size() < 2) return;
  const double side = k % 2 ? 1.0 : -1.0;
  const double reach = parallel_gap * double((k + 1) / 2);
  const bool first_vertical = std::abs(pts[0].first - pts[1].first) < 1e-9 ||
                              (pts.size() == 2 && std::abs(pts[0].first - pts[1].first) < 4);
  // Along a side of each node, never past its corner.
  const double room = first_vertical ? std::min(a.w, b.w) / 2 - side_margin : std::min(a.h, b.h) / 2 - side_margin;
  // The shift is capped by the smaller node. With k = 3 and a sideways route between nodes 44
  // high, 28 is wanted but 44 / 2 - 6 = 16 is used; the inner max keeps a tiny node from turning
  // the shift round.
  const double off = side * std::min(reach, std::max(0.0, room));
  double lx = 0, ly = 0;
  if (pts.size() == 4) {
    // With four points the whole route slides sideways, and its two inner points also move along
    // the first leg's axis. That separates the middle legs too, while the end points keep the
    // coordinate that holds them on their node's side.
    for (auto& p : pts) (first_vertical ? p.first : p.second) += off;
    (first_vertical ? pts[1].second : pts[1].first) += off;
    (first_vertical ? pts[2].second : pts[2].first) += off;
    lx = off;
    ly = off;
  } else {
    for (auto& p : pts) (first_vertical ? p.first : p.second) += off;
    (first_vertical ? lx : ly) = off;
  }
  r.label_at.first += lx;
  // The label steps vertically by the full uncapped amount, so labels still part when the lines
  // have run out of room.
  r.label_at.second += ly + side * label_step * double((k + 1) / 2);
}

bool is_table_like(const D2Node& n) { return n.shape == D2Shape::Sql_table || n.shape == D2Shape::Class; }
// A table's children are its rows, so a table counts as a leaf here however many children it has.
bool is_real_container(const D2Node& n) { return !n.children.empty() && !is_table_like(n); }

using Size = std::pair<double, double>;
using Pos = std::pair<double, double>;

// Positions are measured from the group's own top left corner; place_node turns them into scene
// coordinates.
struct D2SiblingLayout {
  double width = 0, height = 0;
  std::unordered_map<std::string, Pos> positions;
};

// A child's last id segment becomes the field name, so "users.id" gives "id". Its label is used as
// the type only when it was set explicitly, because an unset label merely repeats the name.
std::vector<D2TableRow> fields_of_table_node(const D2State& st, const D2Node& n) {
  std::vector<D2TableRow> rows;
  for (const auto& cid : n.children) {
    const D2Node& c = st.nodes.at(cid);
    size_t dot = c.id.rfind('.');
    rows.push_back(D2TableRow{dot == std::string::npos ? c.id : c.id.substr(dot + 1),
                              c.label_explicit ? c.label : std::string(), c.constraint});
  }
  return rows;
}

Size leaf_size(const D2State& st, const D2Node& n) {
  if (is_table_like(n)) {
    auto rows = fields_of_table_node(st, n);
    double w = std::max(table_title_pad + approx_text_w(n.label), table_min_w);
    for (const auto& r : rows) {
      std::string text = r.name;
      if (!r.type.empty()) text += " : " + r.type;
      if (!r.constraint.empty()) text += " [" + r.constraint + "]";
      w = std::max(w, table_row_pad + approx_text_w(text));
    }
    w = std::min(w, table_max_w);
    // A table without fields still gets the height of one row: 34 + 22 + 8 = 64.
    double h = title_band + table_row_h * double(std::max<size_t>(rows.size(), 1)) + table_bottom;
    return {w, h};
  }
  double tw = 0;
  size_t lines = 0;
  size_t start = 0;
  // Measures the widest line and counts the lines; a label without a line feed, even an empty one,
  // counts as one line.
  while (true) {
    size_t nl = n.label.find('\n', start);
    std::string_view line = std::string_view(n.label).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    tw = std::max(tw, approx_text_w(line));
    ++lines;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  tw = std::max(tw, min_text_w);
  // A ten-byte label gives 34 + 76 = 110 wide. One line would be 24 + 18 = 42 high and is raised
  // to 44; two lines give 60.
  const double W = std::max(std::min(leaf_pad_w + tw, leaf_max_w), leaf_min_w);
  const double H = std::max(24 + 18 * double(lines), leaf_min_h);
  switch (n.shape) {
    case D2Shape::Cylinder: return {W, H + 14};
    // A slanted outline leaves less room for text, so the box grows: a one-line diamond is 1.35 *
    // 44 = 59.4 high, raised to 66.
    case D2Shape::Diamond: return {1.2 * W, std::max(1.35 * H, 66.0)};
    case D2Shape::Circle: return {std::max(W, H), std::max(W, H)};
    case D2Shape::Cloud: return {W + 18, H + 12};
    case D2Shape::Person: return {W, H + 26};
    default: return {W, H};
  }
}

// Holds the sizes and relative positions that the passes share. For any id the calls must run in
// the order compute_size, layout_siblings for its group, place_node, because the later ones use
// at() on entries made by the earlier ones.
class Layout {
 public:
  explicit Layout(const D2State& st) : st_(st) {}

  // Sizes a node and everything below it, remembering each result. A container's own direction
  // replaces the inherited one, for itself and for the containers inside it that set none.
  Size compute_size(D2Direction direction, const std::string& id) {
    if (auto it = sizes_.find(id); it != sizes_.end()) return it->second;
    const D2Node& n = st_.nodes.at(id);
    Size size;
    if (!is_real_container(n)) {
      size = leaf_size(st_, n);
    } else {
      D2Direction inner = n.direction.value_or(direction);
      // Children go first because layout_siblings looks up their sizes.
      for (const auto& c : n.children) compute_size(inner, c);
      D2SiblingLayout group = layout_siblings(inner, n.children);
      // A container around one 108 × 44 leaf with a short title is 108 + 2 * 22 = 152 wide and 44
      // + 34 + 2 * 20 = 118 high. A long title can widen it further.
      size = {std::max(group.width + 2 * container_pad_x, container_title_pad + approx_text_w(n.label)),
              group.height + title_band + 2 * container_pad_y};
      child_positions_[id] = std::move(group.positions);
    }
    sizes_[id] = size;
    return size;
  }

  // Arranges one group in four steps: drop edges that close cycles, assign layers, order each
  // layer to reduce crossings, then turn ranks into coordinates. An empty group returns zero size,
  // which also keeps the later search for the highest layer from running on nothing.
  D2SiblingLayout layout_siblings(D2Direction direction, const std::vector<std::string>& ids) {
    D2SiblingLayout out;
    const size_t n = ids.size();
    if (n == 0) return out;
    // The keys are views into ids, which must stay unchanged during the call.
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = 0; i < n; ++i) index.emplace(ids[i], i);

    // Edges between siblings, each end lifted to the sibling that contains it.
    std::vector<std::vector<size_t>> taken(n);
    std::set<std::pair<size_t, size_t>> seen;
    for (const D2Edge& e : st_.edges) {
      auto i = ancestor_in_set(index, e.src);
      auto j = ancestor_in_set(index, e.dst);
      // An edge leaving the group, or lying wholly inside one sibling, has no say at this level.
      // Among the roots, "a.x -> b.y" counts as a -> b.
      if (!i || !j || *i == *j) continue;
      // Repeated edges count once, so they do not weigh more in the ordering averages.
      if (!seen.insert({*i, *j}).second) continue;
      taken[*i].push_back(*j);
    }

    // Depth-first search drops back edges; an explicit stack keeps long chains off the C stack.
    enum class Mark { Unvisited, Active, Finished };
    std::vector<Mark> mark(n, Mark::Unvisited);
    std::vector<std::vector<size_t>> kept(n);
    for (size_t root = 0; root < n; ++root) {
      if (mark[root] != Mark::Unvisited) continue;
      std::vector<std::pair<size_t, size_t>> stack{{root, 0}};
      mark[root] = Mark::Active;
      while (!stack.empty()) {
        // These references point into the stack and die when it grows, so next is advanced and u
        // used before the push below.
        auto& [u, next] = stack.back();
        if (next == taken[u].size()) {
          mark[u] = Mark::Finished;
          stack.pop_back();
          continue;
        }
        size_t v = taken[u][next++];
        // An Active target is still on the stack, so the edge would close a cycle and is left out:
        // a -> b -> a keeps just a -> b.
        if (mark[v] == Mark::Unvisited) {
          kept[u].push_back(v);
          mark[v] = Mark::Active;
          stack.push_back({v, 0});
        } else if (mark[v] == Mark::Finished) {
          kept[u].push_back(v);
        }
      }
    }

    // Layers by longest path.
    std::vector<size_t> indegree(n, 0), layer(n, 0);
    for (size_t u = 0; u < n; ++u)
      for (size_t v : kept[u]) ++indegree[v];
    std::vector<size_t> queue;
    for (size_t i = 0; i < n; ++i)
      if (indegree[i] == 0) queue.push_back(i);
    // A node joins the queue once all its predecessors have their final layers. With a -> b, b ->
    // c and a -> c, c ends in layer 2, not 1. The kept edges have no cycle, so every node is
    // reached.
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      size_t u = queue[qi];
      for (size_t v : kept[u]) {
        layer[v] = std::max(layer[v], layer[u] + 1);
        if (--indegree[v] == 0) queue.push_back(v);
      }
    }
    const size_t L = *std::max_element(layer.begin(), layer.end());
    std::vector<std::vector<size_t>> layers(L + 1);
    for (size_t i = 0; i < n; ++i) layers[layer[i]].push_back(i);
    std::vector<double> pos(n);
    auto renumber = [&](const std::vector<size_t>& members) {
      for (size_t k = 0; k < members.size(); ++k) pos[members[k]] = double(k);
    };
    for (const auto& l : layers) renumber(l);

    std::vector<std::vector<size_t>> preds(n);
    for (size_t u = 0; u < n; ++u)
      for (size_t v : kept[u]) preds[v].push_back(u);
    // Sorts a layer by the mean rank of each member's neighbours: ranks 0 and 3 give 1.5. A member
    // without neighbours uses its own rank, and ties keep the present order. All keys are taken
    // before renumber changes the ranks.
    auto sort_layer = [&](std::vector<size_t>& members, const std::vector<std::vector<size_t>>& neighbours) {
      std::vector<std::pair<double, double>> key(n);
      for (size_t m : members) {
        const auto& nb = neighbours[m];
        double k = pos[m];
        if (!nb.empty()) {
          double sum = 0;
          for (size_t x : nb) sum += pos[x];
          k = sum / double(nb.size());
        }
        key[m] = {k, pos[m]};
      }
      std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
      renumber(members);
    };
    // Each pass sweeps forward by predecessors, then back by successors. The unsigned countdown
    // tests before it decrements, so it visits L - 1 down to 0 and stops.
    for (int pass = 0; pass < ordering_passes; ++pass) {
      for (size_t l = 1; l <= L; ++l) sort_layer(layers[l], preds);
      for (size_t l = L; l-- > 0;) sort_layer(layers[l], kept);
    }

    // Extents and placement.
    const bool horizontal = direction == D2Direction::Right || direction == D2Direction::Left;
    // Here cross is a node's extent in the direction the layers follow one another, and along its
    // extent within the layer.
    auto cross = [&](size_t i) { const Size& s = sizes_.at(ids[i]); return horizontal ? s.first : s.second; };
    auto along = [&](size_t i) { const Size& s = sizes_.at(ids[i]); return horizontal ? s.second : s.first; };
    std::vector<double> thickness(L + 1, 0), length(L + 1, 0);
    double breadth = 0;
    for (size_t l = 0; l <= L; ++l) {
      for (size_t k = 0; k < layers[l].size(); ++k) {
        thickness[l] = std::max(thickness[l], cross(layers[l][k]));
        length[l] += along(layers[l][k]) + (k ? node_gap : 0);
      }
      breadth = std::max(breadth, length[l]);
    }
    const bool reversed = direction == D2Direction::Left || direction == D2Direction::Up;
    double cursor = 0;
    for (size_t step = 0; step <= L; ++step) {
      size_t l = reversed ? L - step : step;
      if (step) cursor += layer_gap;
      // Centres a shorter layer: beside one of two 108-wide nodes (108 + 32 + 108 = 248), a single
      // such node starts at (248 - 108) / 2 = 70.
      double offset = (breadth - length[l]) / 2;
      for (size_t m : layers[l]) {
        double c = cursor + (thickness[l] - cross(m)) / 2;
        out.positions[ids[m]] = horizontal ? Pos{c, offset} : Pos{offset, c};
        offset += along(m) + node_gap;
      }
      cursor += thickness[l];
    }
    out.width = horizontal ? cursor : breadth;
    out.height = horizontal ? breadth : cursor;
    return out;
  }

  // Takes absolute coordinates and adds the box before its children. The stored child positions
  // start inside the padding and below the title band, hence the offsets on the recursive call.
  void place_node(int depth, double x, double y, const std::string& id) {
    const D2Node& n = st_.nodes.at(id);
    const Size& s = sizes_.at(id);
    D2NodeBox box;
    box.id = id;
    box.label = n.label;
    box.shape = n.shape;
    box.is_container = is_real_container(n);
    box.depth = depth;
    box.x = x;
    box.y = y;
    box.w = s.first;
    box.h = s.second;
    box.style = D2NodeStyle{n.fill, n.stroke, n.font_color, n.stroke_dash};
    if (is_table_like(n)) box.rows = fields_of_table_node(st_, n);
    placed_.push_back(std::move(box));
    if (!is_real_container(n)) return;
    const auto& positions = child_positions_.at(id);
    for (const auto& c : n.children) {
      const Pos& p = positions.at(c);
      place_node(depth + 1, x + container_pad_x + p.first, y + title_band + container_pad_y + p.second, c);
    }
  }

  std::vector<D2NodeBox>& placed() { return placed_; }

 private:
  // Climbs the parent links from id itself until it meets a member of the set; none when it passes
  // a root first.
  std::optional<size_t> ancestor_in_set(const std::unordered_map<std::string_view, size_t>& set, const std::string& id) const {
    const std::string* cur = &id;
    while (true) {
      if (auto it = set.find(*cur); it != set.end()) return it->second;
      auto node = st_.nodes.find(*cur);
      if (node == st_.nodes.end() || !node->second.parent) return std::nullopt;
      cur = &*node->second.parent;
    }
  }

  const D2State& st_;
  std::unordered_map<std::string, Size> sizes_;
  std::unordered_map<std::string, std::unordered_map<std::string, Pos>> child_positions_;
  std::vector<D2NodeBox> placed_;
};

}  // namespace

D2Scene parse_and_layout(std::string_view source) {
  D2State st = empty_state();
  eval_stmts(st, {}, tokenize_stmts(source));

  Layout layout(st);
  for (const auto& r : st.roots) layout.compute_size(st.direction, r);
  auto group = layout.layout_siblings(st.direction, st.roots);
  for (const auto& r : st.roots) {
    const Pos& p = group.positions.at(r);
    layout.place_node(0, margin + p.first, margin + p.second, r);
  }

  D2Scene scene;
  scene.direction = st.direction;
  scene.nodes = std::move(layout.placed());
  // Containers come before what they hold, so drawing in list order leaves the contents on top.
  // The sort must precede the box index, which keeps pointers into this vector.
  std::stable_sort(scene.nodes.begin(), scene.nodes.end(), [](const D2NodeBox& a, const D2NodeBox& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.is_container && !b.is_container;
  });
  std::unordered_map<std::string_view, const D2NodeBox*> boxes;
  for (const auto& b : scene.nodes) boxes.emplace(b.id, &b);
  std::map<std::pair<std::string, std::string>, int> pair_routes;
  for (const D2Edge& e : st.edges) {
    auto a = boxes.find(e.src), b = boxes.find(e.dst);
    // An end without a box, such as a field inside a table, leaves the edge out of the scene and
    // out of its count.
    if (a == boxes.end() || b == boxes.end()) continue;
    const D2NodeBox& ab = *a->second;
    const D2NodeBox& bb = *b->second;
    D2Route r = route_edge(st.direction, D2Rect{ab.id, ab.x, ab.y, ab.w, ab.h}, D2Rect{bb.id, bb.x, bb.y, bb.w, bb.h});
    if (e.src != e.dst) {
      // The ordered key makes a -> b and b -> a share one counter. The first edge gets 0 and keeps
      // its route; later ones get 1, 2 and so on.
      const int k = pair_routes[e.src < e.dst ? std::pair(e.src, e.dst) : std::pair(e.dst, e.src)]++;
      if (k > 0) move_aside(r, k, ab, bb);
    }
    D2SceneEdge se;
    se.src = e.src;
    se.dst = e.dst;
    se.label = e.label;
    se.src_arrow = e.src_arrow;
    se.dst_arrow = e.dst_arrow;
    se.points = std::move(r.points);
    if (!e.label.empty()) se.label_at = r.label_at;
    se.stroke = e.stroke;
    se.stroke_dash = e.stroke_dash;
    scene.edges.push_back(std::move(se));
  }
  // One 108 × 44 node with margins needs 164 × 100, so both minimums apply and the scene is 180 ×
  // 110.
  scene.width = std::max(group.width + 2 * margin, min_scene_w);
  scene.height = std::max(group.height + 2 * margin, min_scene_h);
  scene.node_count = int(scene.nodes.size());
  scene.edge_count = int(scene.edges.size());
  return scene;
}

}  // namespace D2_diagram
