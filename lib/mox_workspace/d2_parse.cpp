/*
 * Reads D2 text in two stages. Tokenizing strips comments and builds a tree of statements, still
 * as raw text with quotes and escapes; evaluation walks that tree and fills a D2State with nodes
 * and edges. Each statement is split at its colon, then taken as an edge chain, an attribute or a
 * node path, and a node's block is evaluated again with that node as scope. Nodes come into being
 * where they are first mentioned. Input that makes no sense is passed over without an error, and
 * max_nesting bounds the depth of blocks and of node paths.
 */
#include "mox_workspace/d2_parse.hpp"
#include "mox_workspace/text_helpers.hpp"

#include "mox_workspace/int_literal.hpp"

#include <array>

namespace D2_diagram {

namespace {

using mox_workspace::trim;
using mox_workspace::ascii_lower;

bool is_quote(char c) { return c == '"' || c == '\''; }

// The quote rule every scanner shares: a quote opens with " or ' and only the same character
// closes it; inside, a backslash takes the next byte along.
struct Quotes {
  // The character that opened the quote, which is also the one that closes it; zero outside
  // quotes.
  char open = 0;
  bool inside() const { return open != 0; }
};

// Must build ids just as ensure_node does, or scope_node would not find the node.
std::string join(const std::vector<std::string>& segs) {
  std::string id;
  for (size_t i = 0; i < segs.size(); ++i) id += (i ? "." : "") + segs[i];
  return id;
}

// parse_list from pos; returns the position after the closing brace (or the end).
size_t parse_list(std::string_view src, size_t pos, size_t depth, std::vector<D2Stmt>& out);

// Past the nesting bound a block is skipped whole: its braces are counted under the quote rule.
size_t skip_block(std::string_view src, size_t pos) {
  // The caller has already stepped over the opening brace, so one level is open. An unclosed block
  // runs to the end of the text.
  size_t level = 1;
  Quotes q;
  while (pos < src.size()) {
    char c = src[pos];
    if (q.inside()) {
      if (c == '\\' && pos + 1 < src.size()) {
        pos += 2;
        continue;
      }
      if (c == q.open) q.open = 0;
    } else if (is_quote(c)) {
      q.open = c;
    } else if (c == '{') {
      ++level;
    } else if (c == '}') {
      if (--level == 0) return pos + 1;
    }
    ++pos;
  }
  return pos;
}

// Gathers text in buf until a line feed, semicolon or brace outside quotes ends it. Text before an
// opening brace becomes the header of a block whose items are read by a recursive call one level
// deeper.
size_t parse_list(std::string_view src, size_t pos, size_t depth, std::vector<D2Stmt>& out) {
  std::string buf;
  Quotes q;
  auto end_stmt = [&] {
    std::string_view t = trim(buf);
    if (!t.empty()) out.push_back(D2Stmt{false, std::string(t), {}});
    buf.clear();
  };
  while (pos < src.size()) {
    char c = src[pos];
    if (q.inside()) {
      if (c == '\\' && pos + 1 < src.size()) {
        // The escape is copied with its backslash, because split_colon, split_dot_path and the
        // others apply the quote rule to this text again.
        buf += c;
        buf += src[pos + 1];
        pos += 2;
        continue;
      }
      buf += c;
      if (c == q.open) q.open = 0;
      ++pos;
      continue;
    }
    if (c == '\n' || c == ';') {
      end_stmt();
      ++pos;
    } else if (c == '{') {
      std::string header(trim(buf));
      buf.clear();
      // The bound limits the recursion. The header goes with its block, so neither leaves a
      // statement.
      if (depth + 1 > max_nesting) {
        pos = skip_block(src, pos + 1);
        continue;
      }
      D2Stmt block{true, std::move(header), {}};
      pos = parse_list(src, pos + 1, depth + 1, block.items);
      // An empty block is kept when it has a header, since "a {}" must still create a; a bare "{}"
      // leaves nothing.
      if (!block.text.empty() || !block.items.empty()) out.push_back(std::move(block));
    } else if (c == '}') {
      // The last statement needs no line feed of its own, as in "a { b }".
      end_stmt();
      return pos + 1;
    } else {
      if (is_quote(c)) q.open = c;
      buf += c;
      ++pos;
    }
  }
  end_stmt();
  return pos;
}

D2Node* node_of(D2State& st, const std::string& id) {
  auto it = st.nodes.find(id);
  return it == st.nodes.end() ? nullptr : &it->second;
}

// Null at the top level, where there is no enclosing node, so a bare "shape: circle" there has no
// effect.
D2Node* scope_node(D2State& st, const Scope& scope) {
  if (scope.empty()) return nullptr;
  return node_of(st, join(scope));
}

// Leaves out as it was when the text is no number, is negative or exceeds INT32_MAX; the range
// check comes before the narrowing to int.
bool dash_value(std::string_view value, int& out) {
  auto v = mox_workspace::parse_int_literal(trim(value));
  if (!v || *v < 0 || *v > INT32_MAX) return false;
  out = int(*v);
  return true;
}

// The key is matched without regard to case. An unknown shape or direction keeps the earlier
// value, and a reserved word without a branch here, such as "tooltip", changes nothing.
void apply_node_attr(D2Node& n, std::string_view key, std::string_view raw) {
  std::string k = ascii_lower(key);
  std::string value = unquote(raw);
  if (k == "shape") {
    if (auto s = parse_shape(value)) n.shape = *s;
  } else if (k == "label") {
    n.label = value;
    // Marks the label as given even when it is empty. For a table's field this flag decides
    // whether the label is shown as its type.
    n.label_explicit = true;
  } else if (k == "constraint") {
    n.constraint = value;
  } else if (k == "direction") {
    if (auto d = parse_direction(value)) n.direction = *d;
  }
}

void apply_style_attr(D2Node& n, std::string_view key, std::string_view raw) {
  std::string k = ascii_lower(key);
  std::string value = unquote(raw);
  if (k == "fill" || k == "stroke" || k == "font-color") {
    if (value.empty()) return;
    (k == "fill" ? n.fill : k == "stroke" ? n.stroke : n.font_color) = value;
  } else if (k == "stroke-dash") {
    dash_value(value, n.stroke_dash);
  }
}

void apply_edge_style_attr(D2Edge& e, std::string_view key, std::string_view raw) {
  std::string k = ascii_lower(key);
  std::string value = unquote(raw);
  if (k == "stroke") {
    if (!value.empty()) e.stroke = value;
  } else if (k == "stroke-dash") {
    dash_value(value, e.stroke_dash);
  }
}

void eval_style_block(D2Node& n, const std::vector<D2Stmt>& items) {
  for (const auto& item : items) {
    if (item.is_block) continue;
    auto [key, value] = split_colon(item.text);
    if (value) apply_style_attr(n, key, *value);
  }
}

// Accepts both "style.stroke: red" and a "style" block. Any other nested block is searched in the
// same way, down to the nesting bound.
void eval_edge_block(D2Edge& e, const std::vector<D2Stmt>& items, size_t depth = 0) {
  if (depth > max_nesting) return;
  for (const auto& item : items) {
    if (!item.is_block) {
      auto [key, value] = split_colon(item.text);
      auto segs = split_dot_path(key);
      if (value && segs.size() == 2 && segs[0] == "style") apply_edge_style_attr(e, segs[1], *value);
      continue;
    }
    auto [key, value] = split_colon(item.text);
    if (ascii_lower(key) == "style") {
      for (const auto& inner : item.items) {
        if (inner.is_block) continue;
        auto [k, v] = split_colon(inner.text);
        if (v) apply_edge_style_attr(e, k, *v);
      }
    } else {
      eval_edge_block(e, item.items, depth + 1);
    }
  }
}

// Makes one edge for each arrow, so "a -> b -> c: x" gives a -> b and b -> c. The block applies to
// every edge, the label to the last one alone.
void eval_edge_chain(D2State& st, const Scope& scope, const std::vector<std::string>& items,
                     const std::vector<D2Arrow>& arrows, const std::optional<std::string>& value,
                     const std::vector<D2Stmt>* block) {
  const std::string label = value ? unquote(*value) : std::string();
  auto prev = ensure_node(st, scope, split_dot_path(items[0]));
  if (!prev) return;
  for (size_t i = 0; i < arrows.size(); ++i) {
    auto next = ensure_node(st, scope, split_dot_path(items[i + 1]));
    // Stops at an end that cannot be made; the edges already added stay.
    if (!next) return;
    D2Edge e;
    switch (arrows[i]) {
      case D2Arrow::Forward: e.src = *prev; e.dst = *next; e.dst_arrow = true; break;
      // The ends are swapped so the arrowhead sits at dst: "a <- b" is stored as b -> a, and the
      // layout then puts b in the earlier layer unless a cycle prevents it.
      case D2Arrow::Backward: e.src = *next; e.dst = *prev; e.dst_arrow = true; break;
      case D2Arrow::Both: e.src = *prev; e.dst = *next; e.src_arrow = e.dst_arrow = true; break;
      case D2Arrow::Undirected: e.src = *prev; e.dst = *next; break;
    }
    if (i + 1 == arrows.size()) e.label = label;
    if (block) eval_edge_block(e, *block);
    st.edges.push_back(std::move(e));
    prev = next;
  }
}

// The order of the tests matters: edges first, then words that set an attribute, and only what
// remains names a node. A null block means the statement had no braces.
void eval_header_and_kids(D2State& st, const Scope& scope, std::string_view text, const std::vector<D2Stmt>* block) {
  auto [key, value] = split_colon(text);
  // Must come before the edge split, since a key such as "(a -> b)[0]" holds an arrow and would
  // otherwise create nodes.
  if (key.empty() || is_indexed_edge_ref(key)) return;
  auto [items, arrows] = split_edge_chain(key);
  if (!arrows.empty()) {
    eval_edge_chain(st, scope, items, arrows, value, block);
    return;
  }
  std::vector<std::string> segs = split_dot_path(key);
  if (segs.empty()) return;
  const size_t n = segs.size();
  if (n == 1 && segs[0] == "style") {
    if (D2Node* node = scope_node(st, scope); node && block) eval_style_block(*node, *block);
    return;
  }
  if (n == 2 && segs[0] == "style") {
    if (D2Node* node = scope_node(st, scope); node && value) apply_style_attr(*node, segs[1], *value);
    return;
  }
  // Handled ahead of the general reserved words because at the top level, where scope_node gives
  // null, it sets the direction of the whole diagram.
  if (n == 1 && segs[0] == "direction") {
    if (!value) return;
    auto d = parse_direction(unquote(*value));
    if (!d) return;
    if (scope.empty()) st.direction = *d;
    else if (D2Node* node = scope_node(st, scope)) node->direction = *d;
    return;
  }
  if (n == 1 && is_reserved_attr(segs[0])) {
    if (D2Node* node = scope_node(st, scope); node && value) apply_node_attr(*node, segs[0], *value);
    return;
  }
  // Makes sure the node named by the first count segments exists, so "a.shape: circle" creates a
  // if need be.
  auto owner = [&](size_t count) { return ensure_node(st, scope, std::vector<std::string>(segs.begin(), segs.begin() + count)); };
  // For "a.b.style.fill: red" the owner is a.b and the style key is "fill".
  if (n >= 2 && segs[n - 2] == "style") {
    auto id = owner(n - 2);
    if (id && value) apply_style_attr(st.nodes.at(*id), segs[n - 1], *value);
    return;
  }
  if (n >= 2 && segs[n - 1] == "style") {
    auto id = owner(n - 1);
    if (id && block) eval_style_block(st.nodes.at(*id), *block);
    return;
  }
  if (n >= 2 && is_reserved_attr(segs[n - 1])) {
    auto id = owner(n - 1);
    if (id && value) apply_node_attr(st.nodes.at(*id), segs[n - 1], *value);
    return;
  }
  auto id = ensure_node(st, scope, segs);
  if (!id) return;
  if (value) {
    std::string label = unquote(*value);
    // An empty value, as in "a:", keeps the present label, which at first is the last path
    // segment.
    if (!label.empty()) {
      D2Node& node = st.nodes.at(*id);
      node.label = std::move(label);
      node.label_explicit = true;
    }
  }
  if (block) {
    Scope inner = scope;
    // The scope grows by every segment: c inside "a.b { c }" becomes a.b.c.
    inner.insert(inner.end(), segs.begin(), segs.end());
    if (inner.size() <= max_nesting) eval_stmts(st, inner, *block);
  }
}

}  // namespace

D2State empty_state() { return D2State{}; }

// Cuts at the first # outside quotes. A colour therefore has to be quoted: fill: "#fff" survives,
// while fill: #fff is left with an empty value.
std::string strip_comment(std::string_view line) {
  Quotes q;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (q.inside()) {
      if (c == '\\' && i + 1 < line.size()) {
        ++i;
        continue;
      }
      if (c == q.open) q.open = 0;
    } else if (is_quote(c)) {
      q.open = c;
    } else if (c == '#') {
      return std::string(line.substr(0, i));
    }
  }
  return std::string(line);
}

std::vector<D2Stmt> tokenize_stmts(std::string_view source) {
  std::string cleaned;
  cleaned.reserve(source.size());
  size_t start = 0;
  while (true) {
    size_t nl = source.find('\n', start);
    cleaned += strip_comment(source.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    // The line feed goes back in because parse_list ends statements on it.
    cleaned += '\n';
    start = nl + 1;
  }
  std::vector<D2Stmt> out;
  parse_list(cleaned, 0, 0, out);
  return out;
}

// Splits at the first colon outside quotes, so "a: b: c" gives "a" and "b: c". No colon gives no
// value, which differs from the empty value of "a:".
std::pair<std::string, std::optional<std::string>> split_colon(std::string_view text) {
  Quotes q;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (q.inside()) {
      if (c == '\\' && i + 1 < text.size()) {
        ++i;
        continue;
      }
      if (c == q.open) q.open = 0;
    } else if (is_quote(c)) {
      q.open = c;
    } else if (c == ':') {
      return {std::string(trim(text.substr(0, i))), std::string(trim(text.substr(i + 1)))};
    }
  }
  return {std::string(trim(text)), std::nullopt};
}

// Removes quotes and escapes while splitting, so a quoted "a.b" followed by .c gives two segments,
// a.b and c. Blank segments are dropped, and "a..b" gives two.
std::vector<std::string> split_dot_path(std::string_view key) {
  std::vector<std::string> segs;
  std::string cur;
  Quotes q;
  auto close = [&] {
    std::string_view t = trim(cur);
    if (!t.empty()) segs.emplace_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (q.inside()) {
      if (c == '\\' && i + 1 < key.size()) {
        cur += key[++i];
      } else if (c == q.open) {
        q.open = 0;
      } else {
        cur += c;
      }
    } else if (is_quote(c)) {
      q.open = c;
    } else if (c == '.') {
      close();
    } else {
      cur += c;
    }
  }
  close();
  return segs;
}

// Returns one more item than arrows: "a -> b <- c" gives three items with Forward and Backward.
// Items keep their quotes for split_dot_path, and a key without an arrow comes back as a single
// item.
std::pair<std::vector<std::string>, std::vector<D2Arrow>> split_edge_chain(std::string_view key) {
  std::vector<std::string> items;
  std::vector<D2Arrow> arrows;
  std::string cur;
  Quotes q;
  size_t i = 0;
  auto close = [&](D2Arrow a, size_t len) {
    items.emplace_back(trim(cur));
    cur.clear();
    arrows.push_back(a);
    i += len;
  };
  while (i < key.size()) {
    char c = key[i];
    if (q.inside()) {
      if (c == '\\' && i + 1 < key.size()) {
        cur += c;
        cur += key[i + 1];
        i += 2;
        continue;
      }
      if (c == q.open) q.open = 0;
      cur += c;
      ++i;
      continue;
    }
    std::string_view rest = key.substr(i);
    // The longest arrow is tried first; otherwise "<->" would match as "<-" and leave ">" in the
    // next item.
    if (rest.size() >= 3 && rest.starts_with("<->")) close(D2Arrow::Both, 3);
    else if (rest.size() >= 2 && rest.starts_with("->")) close(D2Arrow::Forward, 2);
    else if (rest.size() >= 2 && rest.starts_with("<-")) close(D2Arrow::Backward, 2);
    else if (rest.size() >= 2 && rest.starts_with("--")) close(D2Arrow::Undirected, 2);
    else {
      if (is_quote(c)) q.open = c;
      cur += c;
      ++i;
    }
  }
  items.emplace_back(trim(cur));
  return {std::move(items), std::move(arrows)};
}

// Strips quotes only when the same quote character stands at both ends; other text is just
// trimmed. Inside, \n and \t become a line feed and a tab, and any other escaped byte loses its
// backslash.
std::string unquote(std::string_view value) {
  std::string_view t = trim(value);
  if (t.size() < 2 || !is_quote(t.front()) || t.back() != t.front()) return std::string(t);
  std::string_view inner = t.substr(1, t.size() - 2);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '\\' && i + 1 < inner.size()) {
      char e = inner[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else {
      out += c;
    }
  }
  return out;
}

// Looks only at the opening parenthesis and a length of at least four bytes; the rest of the key
// is not checked.
bool is_indexed_edge_ref(std::string_view key) {
  std::string_view t = trim(key);
  return t.size() >= 4 && t.front() == '(';
}

std::optional<D2Shape> parse_shape(std::string_view text) {
  // The array size must follow the list, since spare entries would hold empty words that map to
  // Box.
  static const std::array<std::pair<std::string_view, D2Shape>, 22> words{{
      {"rectangle", D2Shape::Box}, {"rect", D2Shape::Box}, {"box", D2Shape::Box}, {"square", D2Shape::Box},
      {"cylinder", D2Shape::Cylinder}, {"database", D2Shape::Cylinder}, {"db", D2Shape::Cylinder},
      {"diamond", D2Shape::Diamond}, {"oval", D2Shape::Oval}, {"ellipse", D2Shape::Oval},
      {"circle", D2Shape::Circle}, {"hexagon", D2Shape::Hexagon}, {"cloud", D2Shape::Cloud},
      {"person", D2Shape::Person}, {"actor", D2Shape::Person}, {"queue", D2Shape::Queue},
      {"page", D2Shape::Page}, {"document", D2Shape::Page}, {"package", D2Shape::Package},
      {"sql_table", D2Shape::Sql_table}, {"class", D2Shape::Class}, {"text", D2Shape::Text},
  }};
  std::string w = ascii_lower(trim(text));
  for (const auto& [word, shape] : words)
    if (word == w) return shape;
  return std::nullopt;
}

std::optional<D2Direction> parse_direction(std::string_view text) {
  std::string w = ascii_lower(trim(text));
  if (w == "down" || w == "tb") return D2Direction::Down;
  if (w == "right" || w == "lr") return D2Direction::Right;
  if (w == "left" || w == "rl") return D2Direction::Left;
  if (w == "up" || w == "bt") return D2Direction::Up;
  return std::nullopt;
}

bool is_reserved_attr(std::string_view name) {
  static constexpr std::array<std::string_view, 19> reserved{
      "label", "style", "tooltip", "classes", "height", "shape", "width", "icon", "class", "link",
      "near", "vars", "constraint", "vertical-gap", "grid-columns", "direction", "grid-gap", "horizontal-gap", "grid-rows"};
  std::string w = ascii_lower(name);
  for (auto r : reserved)
    if (r == w) return true;
  return false;
}

// Creates each missing node along scope and path and returns the last id: scope a with path b, c
// visits a, a.b and a.b.c. Too long a path is refused before anything is created. An empty path
// inside a scope returns the scope's own node.
std::optional<std::string> ensure_node(D2State& st, const Scope& scope, const std::vector<std::string>& path) {
  if (scope.size() + path.size() == 0 || scope.size() + path.size() > max_nesting) return std::nullopt;
  std::string id;
  std::optional<std::string> parent;
  auto visit = [&](const std::string& seg) {
    id = parent ? *parent + "." + seg : seg;
    // Linking to the parent happens only on creation, so a repeated mention adds no second child,
    // and siblings keep the order of first mention. The parent was visited just before, so at()
    // finds it.
    if (!st.nodes.contains(id)) {
      D2Node n;
      n.id = id;
      n.parent = parent;
      n.label = seg;
      st.nodes.emplace(id, std::move(n));
      if (parent) st.nodes.at(*parent).children.push_back(id);
      else st.roots.push_back(id);
    }
    parent = id;
  };
  for (const auto& s : scope) visit(s);
  for (const auto& s : path) visit(s);
  return id;
}

void eval_stmts(D2State& st, const Scope& scope, const std::vector<D2Stmt>& items) {
  for (const auto& item : items) eval_header_and_kids(st, scope, item.text, item.is_block ? &item.items : nullptr);
}

}  // namespace D2_diagram
