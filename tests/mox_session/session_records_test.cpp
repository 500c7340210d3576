// Frame interaction records: per-frame lists, topmost hit tests, the hover animation, the overlay
// table's registration and the click requests of canvas hit boxes.
#include "mox_session/session_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Session_render;
using mox_workspace::HitboxKind;

Viewer_id vid(int v) { return Viewer_id(v); }

TEST(SessionRecords, TheBoxDrawnLastIsFoundFirstAndEdgesAreOutside) {
  std::vector<ClickBox> boxes;
  std::vector<int> clicked;
  boxes.push_back({0, 0, 100, 100, std::nullopt, [&](int b) { clicked.push_back(10 + b); }});
  boxes.push_back({50, 50, 100, 100, Viewer_ref{vid(2), "notes"}, [&](int b) { clicked.push_back(20 + b); }});
  const ClickBox* top = click_box_at(boxes, 60, 60);
  ASSERT_NE(top, nullptr);
  top->action(1);
  EXPECT_EQ(clicked, std::vector<int>{21});
  EXPECT_EQ(top->viewer_ref->title, "notes");
  EXPECT_EQ(click_box_at(boxes, 10, 10), &boxes[0]);
  EXPECT_EQ(click_box_at(boxes, 150, 60), nullptr);  // px = x + w
  EXPECT_EQ(click_box_at(boxes, 60, 150), nullptr);  // py = y + h
  EXPECT_EQ(click_box_at(boxes, 149, 149), &boxes[1]);

  std::vector<Divider> dividers{Column_divider{vid(1), 95, 0, 11, 400, 300.0},
                                Row_divider{vid(1), vid(2), 0, 195, 100, 11, 200.0, 400.0}};
  EXPECT_TRUE(std::holds_alternative<Row_divider>(*divider_at(dividers, 98, 200)));
  EXPECT_TRUE(std::holds_alternative<Column_divider>(*divider_at(dividers, 98, 100)));
  EXPECT_TRUE(in_overlay_box({{10, 10, 5, 5}}, 14, 14));
  EXPECT_FALSE(in_overlay_box({{10, 10, 5, 5}}, 15, 14));
}

TEST(SessionRecords, EachFrameRebuildsItsListsAndKeepsWhatCarriesOver) {
  Frame_records r;
  r.click_boxes.push_back({0, 0, 1, 1, std::nullopt, [](int) {}});
  r.overlay_click_boxes.push_back({0, 0, 1, 1, std::nullopt, [](int) {}});
  r.scrollbars.push_back({vid(1), nullptr, 0, 0, 12, 100, 0, 10, 5});
  r.text_regions.push_back({Session_state::BodyOf{vid(1)}, nullptr, nullptr, 0, 0, 0, 10, 10, 12, nullptr});
  r.visible_panels.push_back({vid(1), 0, 0, 10, 10, 0, 10, 10});
  r.dividers.push_back(Column_divider{vid(1), 0, 0, 1, 1, 1.0});
  r.d2_viewports.push_back({vid(1), 0, nullptr, nullptr, 0, 0, 1, 1, 0, 1, false});
  r.d2_resizers.push_back({vid(1), nullptr, 0, 0, 1, 1});
  r.hover_anims["dc:1"] = 0.5;
  r.end_frame(1, {{1, 2, 3, 4}}, vid(1));
  r.begin_frame();
  EXPECT_TRUE(r.click_boxes.empty());
  EXPECT_TRUE(r.overlay_click_boxes.empty());
  EXPECT_TRUE(r.scrollbars.empty());
  EXPECT_TRUE(r.text_regions.empty());
  EXPECT_TRUE(r.visible_panels.empty());
  EXPECT_TRUE(r.dividers.empty());
  EXPECT_TRUE(r.d2_viewports.empty());
  EXPECT_TRUE(r.d2_resizers.empty());
  // Replaced at the end of the frame, not at its start; hover values carry over.
  EXPECT_EQ(r.overlay_boxes, (std::vector<OverlayBox>{{1, 2, 3, 4}}));
  EXPECT_EQ(r.open_dropdown_panel, vid(1));
  EXPECT_EQ(r.hover_anims.at("dc:1"), 0.5);
  r.end_frame(2, {}, std::nullopt);
  EXPECT_TRUE(r.overlay_boxes.empty());
  EXPECT_EQ(r.open_dropdown_panel, std::nullopt);
}

TEST(SessionRecords, WidgetAnimationsOfVanishedWidgetsAreDroppedAtTheEndOfAFrame) {
  Frame_records r;
  r.widget_anims.get(vid(1), 0, "kept", 10);
  r.widget_anims.get(vid(1), 0, "previous", 9);
  r.widget_anims.get(vid(2), 0, "gone", 8);  // its canvas or panel was not drawn for two frames
  r.end_frame(10, {}, std::nullopt);
  EXPECT_NE(r.widget_anims.find(vid(1), 0, "kept"), nullptr);
  EXPECT_NE(r.widget_anims.find(vid(1), 0, "previous"), nullptr);
  EXPECT_EQ(r.widget_anims.find(vid(2), 0, "gone"), nullptr);
  EXPECT_EQ(r.widget_anims.size(), 2u);
}

TEST(SessionRecords, HoverAnimationFadesAndIsForgotten) {
  Hover_anims t;
  // 85 ms in: after half of it the value is 0.5, eased.
  EXPECT_DOUBLE_EQ(step_hover_anim(t, 0.0425, "dc:1", true), Session_theme::hollin_ease(0.5));
  EXPECT_EQ(step_hover_anim(t, 0.0425, "dc:1", true), 1.0);
  EXPECT_EQ(step_hover_anim(t, 10.0, "dc:1", true), 1.0);  // hovered: stays, never removed
  EXPECT_EQ(t.count("dc:1"), 1u);
  // 140 ms out.
  step_hover_anim(t, 0.07, "dc:1", false);
  EXPECT_NEAR(t.at("dc:1"), 0.5, 1e-12);
  EXPECT_NEAR(step_hover_anim(t, 0.0698, "dc:1", false), Session_theme::hollin_ease(0.5 - 0.0698 / 0.14), 1e-9);
  EXPECT_EQ(t.count("dc:1"), 0u) << "0.002 or less and not hovered: removed";
  EXPECT_EQ(step_hover_anim(t, 0.016, "dr:2", false), 0.0);
  EXPECT_TRUE(t.empty()) << "an id that was never hovered leaves nothing behind";
}

TEST(SessionRecords, OverlayRegistrationKeepsFadeAndFocusAcrossFrames) {
  Overlay_table table;
  Session_canvas::Overlay_group g{mox_workspace::canvas::Ui_fx{"overlay-begin", "menu", 0, 0, 10, 10, 32, 0, 0, 0, 0, 0, 0, ""},
                                  {}};
  register_overlay(table, vid(4), 1, nullptr, {10, 20, 1.0, 1.0}, g, 5);
  OverlayEntry& e = table.at(Overlay_key{4, 1, "menu"});
  EXPECT_EQ(e.t, 0.0);
  EXPECT_EQ(e.seen, 5);
  EXPECT_FALSE(e.focus_set);
  e.t = 0.7;
  e.focus_y = 33.0;
  e.focus_set = true;
  register_overlay(table, vid(4), 1, nullptr, {11, 22, 0.5, 0.5}, g, 6);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(e.t, 0.7);
  EXPECT_TRUE(e.focus_set);
  EXPECT_EQ(e.seen, 6);
  EXPECT_EQ(e.placement, (Placement{11, 22, 0.5, 0.5}));
  // A group whose opening primitive has no key is filed under "dd".
  g.opening.key = "";
  register_overlay(table, vid(4), 1, nullptr, {0, 0, 1.0, 1.0}, g, 6);
  EXPECT_EQ(table.count(Overlay_key{4, 1, "dd"}), 1u);
}

TEST(SessionRecords, CanvasHitBoxesAskForTheTagWordCommandPath) {
  const Viewer_id p = vid(9);
  struct Case {
    HitboxKind kind;
    int button;
    std::optional<Click_request> want;
  } cases[] = {
      {HitboxKind::Exec, 1, Exec_request{p, "Put", std::nullopt}},
      {HitboxKind::Exec, 2, Exec_request{p, "Put", std::nullopt}},
      {HitboxKind::Exec, 3, std::nullopt},  // the right button does not execute
      {HitboxKind::Plumb, 1, Plumb_request{p, "Put"}},
      {HitboxKind::Plumb, 2, std::nullopt},  // the middle button does not plumb
      {HitboxKind::Plumb, 3, Plumb_request{p, "Put"}},
      {HitboxKind::Exec, 4, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canvas_hit_request(p, c.kind, "Put", c.button), c.want) << int(c.kind) << " button " << c.button;
}

}  // namespace
