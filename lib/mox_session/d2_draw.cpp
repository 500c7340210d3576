/*
 * Paints a laid-out scene as rectangles, lines and text. draw_d2_scene sets the window's clip,
 * works out the scene-to-window transform and packs it with the scaled font sizes into a Painter,
 * which the drawing helpers share. The picture is built from back to front: background, dot grid,
 * nodes in scene order, edges, then the badge. For a node, draw_node maps its box to window
 * pixels, drops it if it lies outside the viewport, picks its colours and passes both to the
 * function for its shape. Nothing is kept from one draw to the next.
 */
#include "mox_session/d2_draw.hpp"

#include "mox_workspace/text_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <format>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Session_d2 {

using D2_diagram::D2NodeBox;
using D2_diagram::D2Scene;
using D2_diagram::D2SceneEdge;
using D2_diagram::D2Shape;
using Mox_native::FontSlot;
using Session_theme::Palette;
using Session_theme::Token;

namespace {

// Stands in for the border where the outline is drawn apart with lines, or where none is wanted.
constexpr Colour transparent = 0x00000000;
constexpr std::string_view empty_message =
    "Empty D2 diagram \u2014 switch to Source to add nodes & edges (e.g. api -> db)";
// The message and the badge keep a fixed size; they do not follow the zoom as the labels do.
constexpr int empty_message_px = 12;
constexpr int badge_px = 10;
// Nodes this far outside the viewport are not drawn at all.
constexpr int cull_margin = 4;

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. The rounded value has to fit an int.
int round_int(double v) { return static_cast<int>(std::lround(v)); }
// One draw: the window, the colours and the scene-to-window mapping with the sizes that follow the
// scale.
struct Painter {
  // Held by reference, so a Painter must not outlive the draw_d2_scene call whose arguments it
  // points to.
  const Window_ops& ops;
  const Window& win;
  const Palette& pal;
  Transform t;
  int label_px, small_px;
  double arrow_size;

  // Positions take scale and offset; sizes take the scale alone and stay at 2 px or more, so a
  // tiny node remains visible. Each is rounded by itself, so a right edge can differ by a pixel
  // from the mapped one: with s 0.5 and no offset, x 3 and w 5 give 2 + 3 = 5, while sx(8) is 4.
  int sx(double v) const { return round_int(v * t.s + t.ox); }
  int sy(double v) const { return round_int(v * t.s + t.oy); }
  int sw(double v) const { return std::max(2, round_int(v * t.s)); }
  int sh(double v) const { return std::max(2, round_int(v * t.s)); }

  void rect(int x, int y, int w, int h, int radius, Colour fill, Colour border) const {
    ops.fill_round_rect(win, x, y, w, h, radius, fill, border);
  }
  void text(FontSlot slot, int size, int x, int y, Colour colour, std::string_view s) const {
    ops.draw_text_styled(win, slot, size, x, y, 0, colour, s);
  }
  int measure(FontSlot slot, int size, std::string_view s) const {
    return ops.measure_text(&win, slot, size, 0, std::nullopt, s);
  }
  std::string clip(FontSlot slot, int size, int max_w, std::string_view s) const {
    return clip_text_to_px(ops, win, slot, size, max_w, s);
  }
  // A bold label clipped to max_w, centred horizontally in [nx, nx + nw).
  void centred_label(int nx, int nw, int y, int max_w, Colour colour, std::string_view s) const {
    // Clipping comes before measuring, so that the shortened text is what gets centred: 50 px of
    // text in a box at 100 that is 80 wide starts at 115.
    const std::string c = clip(FontSlot::SANS_BOLD, label_px, max_w, s);
    const int tw = measure(FontSlot::SANS_BOLD, label_px, c);
    text(FontSlot::SANS_BOLD, label_px, nx + (nw - tw) / 2, y, colour, c);
  }
  // A bold label clipped to max_w, centred on cx.
  void label_about(int cx, int y, int max_w, Colour colour, std::string_view s) const {
    const std::string c = clip(FontSlot::SANS_BOLD, label_px, max_w, s);
    const int tw = measure(FontSlot::SANS_BOLD, label_px, c);
    text(FontSlot::SANS_BOLD, label_px, cx - tw / 2, y, colour, c);
  }
};

// The colours after style overrides; ink is the text colour.
struct Node_colours {
  Colour fill, stroke, ink;
};

// Defaults come from nesting depth for containers and from the shape for other nodes; the node's
// own style words then replace fill, stroke and ink independently of one another.
Node_colours node_colours(const Palette& pal, const D2NodeBox& n) {
  Colour fill, stroke;
  if (n.is_container) {
    // Depths 0, 2, 4 take the first tint and 1, 3, 5 the second, so that a container one level
    // down stands out from the one around it. Both are translucent.
    fill = n.depth % 2 == 0 ? with_alpha(pal[Token::bg_cell_hdr], 0x99) : with_alpha(pal[Token::bg_panel], 0xb8);
    stroke = pal[Token::rule_window];
  } else {
    switch (n.shape) {
      case D2Shape::Cylinder:
        fill = pal[Token::cyan_chip_bg];
        stroke = pal[Token::cyan_chip_border];
        break;
      case D2Shape::Diamond:
        fill = pal[Token::orange_chip_bg];
        stroke = pal[Token::orange_chip_border];
        break;
      case D2Shape::Sql_table:
      case D2Shape::Class:
        fill = pal[Token::bg_panel];
        stroke = pal[Token::accent];
        break;
      case D2Shape::Text:
        // draw_text_node paints just the label in the ink colour and reads neither of these.
        fill = transparent;
        stroke = transparent;
        break;
      default:
        fill = pal[Token::bg_cell_hdr];
        stroke = pal[Token::accent];
        break;
    }
  }
  // A style word that is not a colour keeps the default.
  auto styled = [](const std::optional<std::string>& word, Colour dflt) {
    if (!word) return dflt;
    return parse_d2_color(*word).value_or(dflt);
  };
  return {styled(n.style.fill, fill), styled(n.style.stroke, stroke),
          styled(n.style.font_color, pal[Token::ink_bright])};
}

// An unknown constraint comes back in lower case as a view into the caller's string, so the result
// holds only until that string changes: "primary_key" gives "PK", "Check" gives "check". An empty
// constraint gives an empty tag.
std::string_view constraint_tag(std::string& lower, std::string_view constraint) {
  lower = mox_workspace::ascii_lower(constraint);
  if (lower == "primary_key" || lower == "pk") return "PK";
  if (lower == "foreign_key" || lower == "fk") return "FK";
  if (lower == "unique" || lower == "unq") return "UNQ";
  return lower;
}

void draw_container(const Painter& p, const D2NodeBox& n, const Node_colours& c, int nx, int ny, int nw, int nh) {
  // 30 scene units, but at least 18 px so that the smallest title still has room: at scale 0.5 the
  // 15 px become 18. draw_table uses the same height.
  const int hdr = std::max(18, p.sh(30.0));
  p.rect(nx, ny, nw, nh, 2, c.fill, c.stroke);
  // Inset by 1 px to leave the border showing, and held to the box's inside when the box is
  // shorter than a header.
  p.rect(nx + 1, ny + 1, std::max(2, nw - 2), std::min(nh - 2, hdr), 1, with_alpha(c.stroke, 0x26), transparent);
  p.ops.draw_line(p.win, nx + 1, ny + hdr, nx + nw - 1, ny + hdr, with_alpha(c.stroke, 0x88));
  const std::string title = p.clip(FontSlot::SANS_BOLD, p.label_px, nw - 16, n.label);
  p.text(FontSlot::SANS_BOLD, p.label_px, nx + 10, ny + std::max(2, (hdr - p.label_px) / 2), c.ink, title);
}

// Box, queue, page and package: the shapes whose label may run over several lines.
void draw_boxlike(const Painter& p, const D2NodeBox& n, const Node_colours& c, int nx, int ny, int nw, int nh) {
  // A radius of half the height rounds a queue's ends into half circles.
  p.rect(nx, ny, nw, nh, n.shape == D2Shape::Queue ? nh / 2 : 3, c.fill, c.stroke);
  if (n.shape == D2Shape::Page) {
    // A sixth of the width within 6 to 12 px: a page 54 px wide folds 9 px, one of 120 px folds
    // 12. The three lines form the triangle of a turned-down corner.
    const int fold = std::clamp(nw / 6, 6, 12);
    p.ops.draw_line_ex(p.win, nx + nw - fold, ny, nx + nw, ny + fold, 1.4f, c.stroke);
    p.ops.draw_line_ex(p.win, nx + nw - fold, ny, nx + nw - fold, ny + fold, 1.1f, c.stroke);
    p.ops.draw_line_ex(p.win, nx + nw - fold, ny + fold, nx + nw, ny + fold, 1.1f, c.stroke);
  } else if (n.shape == D2Shape::Package) {
    // The tab rises 7 px above the box and is 8 px high, so its last row lies on the box's top
    // border and the two look joined.
    p.rect(nx, ny - 7, std::max(18, nw / 3), 8, 1, c.fill, c.stroke);
  }
  // Views into n.label, cut at each newline. There is at least one line, as an empty label gives
  // one empty line, and a trailing newline adds an empty last one that counts for the centring.
  std::vector<std::string_view> lines;
  std::string_view rest = n.label;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    lines.push_back(rest.substr(0, nl));
  lines.push_back(rest);
  const int line_h = p.label_px + 4;
  // Centres the block as a whole: two lines of 17 px in a box 60 px high start 13 px down. A block
  // taller than the box gives a negative offset and spills over above and below.
  const int y0 = ny + (nh - static_cast<int>(lines.size()) * line_h) / 2;
  for (size_t i = 0; i < lines.size(); ++i)
    p.centred_label(nx, nw, y0 + static_cast<int>(i) * line_h, nw - 14, c.ink, lines[i]);
}

void draw_cylinder(const Painter& p, const D2NodeBox& n, const Node_colours& c, int nx, int ny, int nw, int nh) {
  // The rims' vertical radius, 16 % of the height within 4 to 10 px: a box 50 px high gets 8. The
  // body is filled between the two rims' centre lines, without a border, because its sides are
  // drawn as separate lines.
  const double rim = std::clamp(nh * 0.16, 4.0, 10.0);
  const int r = trunc_int(rim);
  const int cx = nx + nw / 2;
  const double rx = nw * 0.5;
  p.rect(nx, ny + r, nw, std::max(6, nh - 2 * r), 0, c.fill, transparent);
  p.ops.draw_line_ex(p.win, nx, ny + r, nx, ny + nh - r, 1.5f, c.stroke);
  p.ops.draw_line_ex(p.win, nx + nw, ny + r, nx + nw, ny + nh - r, 1.5f, c.stroke);
  // The top rim is a full ellipse; the bottom one is half of one, since the body would hide its
  // back.
  draw_ellipse_arc(p.ops, p.win, cx, ny + r, rx, rim, 0.0, 2 * std::numbers::pi, 20, 1.5f, c.stroke);
  draw_ellipse_arc(p.ops, p.win, cx, ny + nh - r, rx, rim, 0.0, std::numbers::pi, 14, 1.5f, c.stroke);
  p.centred_label(nx, nw, ny + r + (nh - 2 * r - p.label_px) / 2, nw - 14, c.ink, n.label);
}

void draw_diamond(const Painter& p, const D2NodeBox& n, const Node_colours& c, int nx, int ny, int nw, int nh) {
  const int cx = nx + nw / 2, cy = ny + nh / 2;
  // The frame API fills rectangles only, so a block two thirds as wide and high stands for the
  // diamond's inside: 80 by 40 px, offset by 20 and 10, for a box of 120 by 60.
  p.rect(nx + nw / 6, ny + nh / 6, std::max(4, 2 * nw / 3), std::max(4, 2 * nh / 3), 2, c.fill, transparent);
  // The first corner is repeated at the end to close the outline.
  draw_polyline(p.ops, p.win, {{cx, ny}, {nx + nw, cy}, {cx, ny + nh}, {nx, cy}, {cx, ny}}, 1.6f, c.stroke,
                n.style.stroke_dash);
  p.label_about(cx, cy - p.label_px / 2, std::max(16, nw - 22), c.ink, n.label);
}

void draw_rounded(const Painter& p, const D2NodeBox& n, const Node_colours& c, int nx, int ny, int nw, int nh) {
  // Half the shorter side as radius makes a square box a circle and a wide one a pill; ovals,
  // circles and clouds share this look.
  p.rect(nx, ny, nw, nh, std::max(4, std::min(nh / 2, nw / 2)), c.fill, c.stroke);
  p.centred_label(nx, nw, ny + (nh - p.label_px) / 2, nw - 18, c.ink, n.label);
}

void draw_hexagon(const Painter& p, const D2NodeBox& n, const Node_colours& c, int nx, int ny, int nw, int nh) {
  // The horizontal run of the slanted sides: 20 px for a box 120 px wide. The fill begins halfway
  // along it, and the label keeps clear of it on both sides.
  const int k = std::max(8, nw / 6);
  const int cy = ny + nh / 2;
  p.rect(nx + k / 2, ny + 1, std::max(4, nw - k), std::max(4, nh - 2), 2, c.fill, transparent);
  draw_polyline(p.ops, p.win,
                {{nx + k, ny}, {nx + nw - k, ny}, {nx + nw, cy}, {nx + nw - k, ny + nh}, {nx + k, ny + nh}, {nx, cy},
                 {nx + k, ny}},
                1.6f, c.stroke, n.style.stroke_dash);
  p.centred_label(nx, nw, cy - p.label_px / 2, std::max(16, nw - 2 * k), c.ink, n.label);
}

void draw_person(const Painter& p, const D2NodeBox& n, const Node_colours& c, int nx, int ny, int nw, int nh) {
  const int cx = nx + nw / 2;
  // A square with its half side as radius draws the head. For a box 100 px high r is 16, the body
  // starts at 38 and is 60 high, so it ends 2 px above the box's bottom.
  const int r = trunc_int(std::max(5.0, nh * 0.16));
  p.rect(cx - r, ny + 2, 2 * r, 2 * r, r, c.fill, c.stroke);
  const int body_y = ny + 2 * r + 6, body_h = std::max(14, nh - 2 * r - 8);
  p.rect(nx, body_y, nw, body_h, 6, c.fill, c.stroke);
  p.label_about(cx, body_y + (body_h - p.label_px) / 2, nw - 12, c.ink, n.label);
}

void draw_table(const Painter& p, const D2NodeBox& n, const Node_colours& c, int nx, int ny, int nw, int nh) {
  const int hdr = std::max(18, p.sh(30.0));
  const int row_h = std::max(12, p.sh(22.0));
  p.rect(nx, ny, nw, nh, 2, c.fill, c.stroke);
  p.rect(nx + 1, ny + 1, std::max(2, nw - 2), std::min(nh - 2, hdr), 1, with_alpha(c.stroke, 0x38), transparent);
  p.ops.draw_line(p.win, nx + 1, ny + hdr, nx + nw - 1, ny + hdr, c.stroke);
  const std::string title = p.clip(FontSlot::SANS_BOLD, p.label_px, nw - 16, n.label);
  p.text(FontSlot::SANS_BOLD, p.label_px, nx + 10, ny + std::max(2, (hdr - p.label_px) / 2), c.ink, title);
  // Kept outside the loop so that rows reuse the storage. The tag may point into lower, so it is
  // copied into row_text before the next row overwrites it.
  std::string lower, row_text;
  for (size_t i = 0; i < n.rows.size(); ++i) {
    // With a header of 30 px and rows of 22, row 3 runs from 100 to 122 px below the box's top.
    const int ry = ny + hdr + 4 + static_cast<int>(i) * row_h;
    // A row may end at most 2 px below the box; later rows end lower still.
    if (ry + row_h > ny + nh + 2) break;
    if (i > 0) p.ops.draw_line(p.win, nx + 4, ry, nx + nw - 4, ry, p.pal[Token::rule_hairline]);
    const auto& row = n.rows[i];
    row_text = row.name;
    // A full row reads like "id : int  [PK]"; an empty type or constraint drops its part along
    // with the punctuation.
    if (!row.type.empty()) row_text += " : " + row.type;
    const std::string_view tag = constraint_tag(lower, row.constraint);
    if (!tag.empty()) {
      row_text += "  [";
      row_text += tag;
      row_text += "]";
    }
    const std::string shown = p.clip(FontSlot::MONO, p.small_px, nw - 16, row_text);
    p.text(FontSlot::MONO, p.small_px, nx + 8, ry + std::max(1, (row_h - p.small_px) / 2), p.pal[Token::ink_primary],
           shown);
  }
}

// Plain instead of bold text, allowed the full width because there is no border to keep clear of.
void draw_text_node(const Painter& p, const D2NodeBox& n, const Node_colours& c, int nx, int ny, int nw, int nh) {
  const std::string s = p.clip(FontSlot::SANS, p.label_px, nw, n.label);
  const int tw = p.measure(FontSlot::SANS, p.label_px, s);
  p.text(FontSlot::SANS, p.label_px, nx + (nw - tw) / 2, ny + (nh - p.label_px) / 2, c.ink, s);
}

void draw_node(const Painter& p, int x, int y, int w, int h, const D2NodeBox& n) {
  const int nx = p.sx(n.x), ny = p.sy(n.y), nw = p.sw(n.w), nh = p.sh(n.h);
  // Tested on the mapped box before colours are parsed or text is measured, which keeps nodes far
  // off screen cheap.
  if (nx + nw < x - cull_margin || nx > x + w + cull_margin || ny + nh < y - cull_margin ||
      ny > y + h + cull_margin)
    return;
  const Node_colours c = node_colours(p.pal, n);
  // Comes before the switch because a node with children is drawn as a frame with a title,
  // whatever its shape.
  if (n.is_container) return draw_container(p, n, c, nx, ny, nw, nh);
  // There is no default, so a new shape without a case here would be drawn as nothing.
  switch (n.shape) {
    case D2Shape::Box:
    case D2Shape::Queue:
    case D2Shape::Page:
    case D2Shape::Package:
      return draw_boxlike(p, n, c, nx, ny, nw, nh);
    case D2Shape::Cylinder:
      return draw_cylinder(p, n, c, nx, ny, nw, nh);
    case D2Shape::Diamond:
      return draw_diamond(p, n, c, nx, ny, nw, nh);
    case D2Shape::Oval:
    case D2Shape::Circle:
    case D2Shape::Cloud:
      return draw_rounded(p, n, c, nx, ny, nw, nh);
    case D2Shape::Hexagon:
      return draw_hexagon(p, n, c, nx, ny, nw, nh);
    case D2Shape::Person:
      return draw_person(p, n, c, nx, ny, nw, nh);
    case D2Shape::Sql_table:
    case D2Shape::Class:
      return draw_table(p, n, c, nx, ny, nw, nh);
    case D2Shape::Text:
      return draw_text_node(p, n, c, nx, ny, nw, nh);
  }
}

// Edges are not tested against the viewport as nodes are; the clip set by draw_d2_scene cuts off
// what lies outside.
void draw_edge(const Painter& p, const D2SceneEdge& e) {
  std::vector<std::pair<int, int>> pts;
  pts.reserve(e.points.size());
  for (const auto& [px, py] : e.points) pts.emplace_back(p.sx(px), p.sy(py));
  Colour colour = p.pal[Token::ink_muted1];
  if (e.stroke) colour = parse_d2_color(*e.stroke).value_or(colour);
  draw_polyline(p.ops, p.win, pts, 1.5f, colour, e.stroke_dash);
  const size_t n = pts.size();
  // The head points along the last segment, from the point before the end to the end, hence the
  // need for two points. The source head below uses the first segment backwards.
  if (e.dst_arrow && n >= 2)
    draw_arrowhead(p.ops, p.win, pts[n - 2].first, pts[n - 2].second, pts[n - 1].first, pts[n - 1].second,
                   p.arrow_size, colour);
  if (e.src_arrow && n >= 2)
    draw_arrowhead(p.ops, p.win, pts[1].first, pts[1].second, pts[0].first, pts[0].second, p.arrow_size, colour);
  // An almost opaque box goes under the label so that the line does not run through the letters.
  // Text 40 px wide at size 11 gets a box of 52 by 17, with 6 px at the sides and 3 above and
  // below.
  if (e.label_at && !e.label.empty()) {
    const int cx = p.sx(e.label_at->first), cy = p.sy(e.label_at->second);
    const int tw = p.measure(FontSlot::SANS, p.small_px, e.label);
    const int bw = tw + 12, bh = p.small_px + 6;
    const int bx = cx - bw / 2, by = cy - bh / 2;
    p.rect(bx, by, bw, bh, 3, with_alpha(p.pal[Token::bg_panel], 0xe8), p.pal[Token::rule_notebook]);
    p.text(FontSlot::SANS, p.small_px, bx + 6, by + 3, p.pal[Token::ink_primary], e.label);
  }
}

// Dots every max(14, 24·s) px, anchored to the diagram's origin so that they pan and zoom with it.
void draw_grid(const Painter& p, int x, int y, int w, int h) {
  const double g = std::max(14.0, 24.0 * p.t.s);
  // Dots are placed a whole number of pixels apart to keep the gaps even. The minimum of 14 also
  // keeps the remainders below from dividing by zero.
  const int gi = round_int(g);
  // fmod keeps the sign of its first argument, so a step is added before the final remainder to
  // land in 0 to gi - 1. With g 24 and an origin 30 px left of the viewport, fmod gives -6 and the
  // first dot sits at 18, two steps right of the origin.
  const int gx0 = x + (trunc_int(std::fmod(p.t.ox - x, g)) + gi) % gi;
  const int gy0 = y + (trunc_int(std::fmod(p.t.oy - y, g)) + gi) % gi;
  const Colour dot = with_alpha(p.pal[Token::rule_notebook], 0x66);
  for (int gy = gy0; gy < y + h - 2; gy += gi)
    for (int gx = gx0; gx < x + w - 2; gx += gi) p.rect(gx, gy, 1, 1, 0, dot, transparent);
}

void draw_badge(const Painter& p, int x, int y, int w, int h, const D2View& view, const D2Scene& scene) {
  // A view scale of zero or less means that the diagram is fitted to the viewport; the percentage
  // is the scale really in use, as in "Fit 50%".
  const std::string text = std::format("{}{}% \u00b7 {} nodes \u00b7 {} edges \u00b7 drag to pan",
                                       view.view_scale <= 0.0 ? "Fit " : "", round_int(p.t.s * 100.0),
                                       scene.node_count, scene.edge_count);
  const int bw = p.measure(FontSlot::SANS, badge_px, text) + 14;
  // Left out where it would not keep 8 px free on both sides or would crowd a low viewport: a
  // badge of 214 px needs a width of at least 231.
  if (!(bw + 16 < w && h > 56)) return;
  const int bx = x + w - bw - 8, by = y + h - 24;
  p.rect(bx, by, bw, 18, 2, with_alpha(p.pal[Token::bg_panel], 0xd8), p.pal[Token::rule_hairline]);
  p.text(FontSlot::SANS, badge_px, bx + 7, by + 4, p.pal[Token::ink_muted3], text);
}

}  // namespace

void draw_d2_scene(const Window_ops& ops, const Window& win, const Palette& palette, int x, int y, int w, int h,
                   int clip_top, int clip_bottom, const D2View& view, const D2Scene& scene) {
  const int top = std::max(clip_top, y);
  const int bottom = std::min(y + h, clip_bottom);
  // Returns before set_clip, so a viewport that is too small or scrolled away leaves the window's
  // clip as it was.
  if (w < 24 || h < 24 || bottom <= top) return;
  ops.set_clip(win, x, top, w, bottom - top);
  // Uses the full viewport, not its visible rows, so that the border stays at the true edges when
  // part is scrolled out.
  ops.fill_round_rect(win, x, y, w, h, 0, palette[Token::bg_code], palette[Token::rule_hairline]);

  const Transform t = effective_transform(x, y, w, h, view, scene);
  // Sizes follow the zoom within bounds that keep labels legible. Label, small text and arrow come
  // to 13, 11 and 8.5 at scale 1, to 18, 15 and 12 at scale 2, and to 9, 8 and 6 at scale 0.5.
  const Painter p{ops,
                  win,
                  palette,
                  t,
                  std::clamp(round_int(12.5 * t.s), 9, 18),
                  std::clamp(round_int(10.5 * t.s), 8, 15),
                  std::clamp(8.5 * t.s, 6.0, 12.0)};
  draw_grid(p, x, y, w, h);

  if (scene.nodes.empty()) {
    const int tw = p.measure(FontSlot::SANS, empty_message_px, empty_message);
    // At least 12 px from the left, so that in a narrow viewport the message loses its end and not
    // its beginning.
    p.text(FontSlot::SANS, empty_message_px, x + std::max(12, (w - tw) / 2), y + h / 2 - 6,
           palette[Token::ink_muted5], empty_message);
    return;
  }
  // Scene order is paint order: a container has to come before the nodes inside it, or its fill
  // would cover them.
  for (const auto& n : scene.nodes) draw_node(p, x, y, w, h, n);
  for (const auto& e : scene.edges) draw_edge(p, e);
  draw_badge(p, x, y, w, h, view, scene);
}

}  // namespace Session_d2
