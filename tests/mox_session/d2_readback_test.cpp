// A small diagram drawn into a real headless window and read back: the pixels at the places the
// recording window says the painter drew (node body, grid dot, background, edge) and where it must
// not have drawn (outside the viewport and below the clip).
#include "mox_session/d2_draw.hpp"

#include "mox_native/win_readback.hpp"
#include "mox_native/window_recorder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

using namespace Session_d2;
using Mox_native::Rec_line;
using Mox_native::Rec_rect;
using Session_theme::Token;

using Px = std::array<int, 4>;

Px opaque(Colour c) {
  const uint32_t u = uint32_t(c);
  return {int(u >> 24), int((u >> 16) & 0xff), int((u >> 8) & 0xff), 255};
}

}  // namespace

TEST(D2Readback, SmallDiagramAtChosenPixels) {
  const auto& P = Session_theme::dark_palette;
  auto opened = Mox_native::open_window("", 440, 260, true);
  ASSERT_TRUE(opened);
  const Mox_native::WindowHandle h = *opened;

  D2View view = create_view();
  const D2_diagram::D2Scene& scene = ensure_scene(view, "direction: right\na -> b");
  ASSERT_EQ(scene.node_count, 2);
  // The viewport (10, 10, 400, 200) with its last 30 rows outside the body: the badge is cut off.
  const int x = 10, y = 10, w = 400, vh = 200, clip_bottom = y + vh - 30;

  // Where things go, from the recording window.
  Mox_native::Recording_window rec;
  draw_d2_scene(rec.ops(), rec.handle(), P, x, y, w, vh, 0, clip_bottom, view, scene);
  const Colour dot_colour = with_alpha(P[Token::rule_notebook], 0x66);
  std::optional<Rec_rect> dot, node_a;
  for (const auto& r : rec.all<Rec_rect>()) {
    if (!dot && r.fill == dot_colour) dot = r;
    if (!node_a && r.fill == P[Token::bg_cell_hdr] && r.border == P[Token::accent]) node_a = r;
  }
  std::optional<Rec_line> edge;
  for (const auto& l : rec.all<Rec_line>())
    if (l.width == 1.5f && l.y0 == l.y1 && l.x1 - l.x0 > 20) edge = l;
  ASSERT_TRUE(dot && node_a && edge);
  ASSERT_LT(dot->y + 8, node_a->y) << "the first dot must lie above the nodes";

  const auto& ops = Mox_native::native_ops();
  ops.clear(h, P[Token::bg_app]);
  draw_d2_scene(ops, h, P, x, y, w, vh, 0, clip_bottom, view, scene);
  ops.present(h);
  auto rb = mox_win_read_back(h.get());
  ASSERT_TRUE(rb);

  const Px clear = opaque(P[Token::bg_app] << 8), bg = opaque(P[Token::bg_code]);
  EXPECT_EQ(rb->rgba(node_a->x + 6, node_a->y + 6), opaque(P[Token::bg_cell_hdr])) << "inside node a";
  EXPECT_EQ(rb->rgba(dot->x + 7, dot->y + 7), bg) << "between grid dots";
  const Px d = rb->rgba(dot->x, dot->y);
  EXPECT_GT(d[0], bg[0]) << "a dot is lighter than the background";
  EXPECT_LT(d[0], opaque(P[Token::rule_notebook])[0]) << "and drawn translucent";
  const Px e = rb->rgba((edge->x0 + edge->x1) / 2, edge->y0);
  EXPECT_GT(e[0], 0x60) << "the edge between a and b";
  EXPECT_EQ(rb->rgba(x - 4, y + 50), clear) << "left of the viewport";
  EXPECT_EQ(rb->rgba(x + w - 20, y + vh - 10), clear) << "below the clip, where the badge would be";
  EXPECT_EQ(rb->rgba(x + 20, clip_bottom), clear) << "the first row below the clip";
  EXPECT_EQ(rb->rgba(dot->x + 7, clip_bottom - 3), bg) << "the last rows above it";
}

// Two edges between one pair of nodes, one each way: drawn on lines of their own, and each label
// in a box of its own whose text is still there after the whole diagram is drawn.
TEST(D2Readback, OppositeEdgesKeepBothLabelsReadable) {
  const auto& P = Session_theme::dark_palette;
  auto opened = Mox_native::open_window("", 440, 320, true);
  ASSERT_TRUE(opened);
  const Mox_native::WindowHandle h = *opened;
  D2View view = create_view();
  const auto& scene = ensure_scene(view, "client -> server: request\nserver -> client: response");
  const int x = 10, y = 10, w = 400, vh = 300;

  Mox_native::Recording_window rec;
  draw_d2_scene(rec.ops(), rec.handle(), P, x, y, w, vh, 0, y + vh, view, scene);
  const Colour label_fill = with_alpha(P[Token::bg_panel], 0xe8);
  std::vector<Rec_rect> labels;
  for (const auto& r : rec.all<Rec_rect>())
    if (r.fill == label_fill) labels.push_back(r);
  ASSERT_EQ(labels.size(), 2u);
  const auto& a = labels[0];
  const auto& b = labels[1];
  EXPECT_TRUE(a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y)
      << "label boxes overlap: " << a.x << "," << a.y << " " << a.w << "x" << a.h << " and " << b.x << "," << b.y;
  std::vector<Rec_line> vertical;
  for (const auto& l : rec.all<Rec_line>())
    if (l.width == 1.5f && l.x0 == l.x1 && std::abs(l.y1 - l.y0) > 20) vertical.push_back(l);
  ASSERT_EQ(vertical.size(), 2u);
  EXPECT_GE(std::abs(vertical[0].x0 - vertical[1].x0), 8) << "the two edges share a line";

  const auto& ops = Mox_native::native_ops();
  ops.clear(h, P[Token::bg_app]);
  draw_d2_scene(ops, h, P, x, y, w, vh, 0, y + vh, view, scene);
  ops.present(h);
  auto rb = mox_win_read_back(h.get());
  ASSERT_TRUE(rb);
  for (const auto& box : labels) {
    const Px ground = rb->rgba(box.x + 2, box.y + box.h / 2);
    int ink = 0;
    for (int py = box.y + 2; py < box.y + box.h - 2; ++py)
      for (int px = box.x + 4; px < box.x + box.w - 4; ++px) {
        const Px p = rb->rgba(px, py);
        ink += std::abs(p[0] - ground[0]) + std::abs(p[1] - ground[1]) + std::abs(p[2] - ground[2]) > 120;
      }
    EXPECT_GT(ink, 20) << "the label at " << box.x << "," << box.y << " shows its text";
  }
}
