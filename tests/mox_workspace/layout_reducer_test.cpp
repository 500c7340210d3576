/*
 * Tests the layout as a pure state machine: step takes a layout and an action and returns either a
 * new layout with the effects to send out, or an error. Tables build a starting layout by running
 * setup actions, apply one action and check columns, widths, focus, camera and effects. Further
 * tests cover refusals, the end of the id range, the focus handshake and the camera spring. The
 * last one runs random actions and checks the invariants after each accepted step. Expected
 * numbers mostly rest on a viewport of 1200 by 800, where a half column is 600 wide and a third
 * 400.
 */
#include "mox_workspace/layout_reducer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>

using namespace mox_workspace::Layout;
using mox_workspace::LogicalRect;
using mox_workspace::Viewer_id;

namespace {

// Node 5 is passed through unchanged and comes back as the first member of the effect, which the
// first case checks.
Action::Open_viewer open(TrackWidth w = Half{}, bool stack = false, std::uint32_t node = 5) {
  return Action::Open_viewer{stack, w, node, "title", "tag"};
}

// Feeds each resulting layout into the next action, so ids are handed out in script order: the
// first open gives 1, the second 2.
WorkspaceLayout run(WorkspaceLayout l, const std::vector<LayoutAction>& script) {
  for (const auto& a : script) {
    auto r = step(l, a);
    EXPECT_TRUE(r.has_value()) << "setup action " << a.index() << " refused";
    // A fatal assertion cannot be used here because it returns void. The failure is recorded and
    // the layout reached so far goes back to the caller.
    if (!r) return l;
    l = std::move(r->layout);
  }
  return l;
}

// value() throws if create refuses the size, so a bad start stops the test at once.
WorkspaceLayout start(double vw = 1200, double vh = 800) { return create(vw, vh).value(); }

// Column contents as ids, for compact expectations.
std::vector<std::vector<Viewer_id>> columns(const WorkspaceLayout& l) {
  // The outer list runs over the columns from left to right, the inner ones over rows from top to
  // bottom.
  std::vector<std::vector<Viewer_id>> out;
  for (const auto& t : l.tracks) {
    out.emplace_back();
    for (const auto& e : t.viewers) out.back().push_back(e.id);
  }
  return out;
}

// Keeps the order of the effects, so comparisons with Ids check the order as well as the set.
std::vector<Viewer_id> effect_ids(const std::vector<LayoutEffect>& effects) {
  std::vector<Viewer_id> out;
  for (const auto& e : effects) out.push_back(e.viewer);
  return out;
}

// The reference points into l, so l must outlive its use; a temporary layout lasts just to the end
// of the full expression.
const ViewerEntry& entry_of(const WorkspaceLayout& l, Viewer_id id) {
  for (const auto& t : l.tracks)
    for (const auto& e : t.viewers)
      if (e.id == id) return e;
  throw std::out_of_range("no such viewer");
}

using Cols = std::vector<std::vector<Viewer_id>>;
using Ids = std::vector<Viewer_id>;

// Three columns: [1, 2], [3], [4] (ids 1..4), focus on 4.
const std::vector<LayoutAction> three_columns = {open(), open(Half{}, true), open(Third{}), open(Full{})};

}  // namespace

TEST(LayoutReducer, ActionsWithTheirEffects) {
  struct Case {
    const char* name;
    std::vector<LayoutAction> setup;
    LayoutAction action;
    // Gets the layout before the action too, for rules that compare old with new, such as weights
    // that move or stay.
    std::function<void(const WorkspaceLayout& before, const Step_result& r)> check;
  };
  const Case cases[] = {
      {"open on an empty layout", {}, open(Third{}),
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{1}}));
         EXPECT_EQ(r.layout.focused, 1u);
         EXPECT_EQ(r.layout.next, 2);
         ASSERT_EQ(r.effects.size(), 1u);
         // A third of 1200 is 400, and a lone viewer has the full height of 800.
         EXPECT_EQ(r.effects[0], (LayoutEffect{5, 1, LogicalRect{0, 0, 400, 800}}));
       }},
      {"open stacked with nothing focused appends a column", {open(Third{}), Action::Close_viewer{1}},
       open(Full{}, true),
       [](const WorkspaceLayout&, const Step_result& r) {
         // Closing viewer 1 left nothing focused, so there is no column to stack into. The new
         // viewer gets id 2, as a closed id is not given out again, and its own column with the
         // width asked for.
         EXPECT_EQ(columns(r.layout), (Cols{{2}}));
         EXPECT_EQ(r.layout.tracks[0].width, TrackWidth{Full{}});
       }},
      {"open stacked goes below the focused viewer and keeps the column width",
       {open(Third{}), open(Half{}, true), Action::Request_focus{1, 1, 0}}, open(Full{}, true),
       [](const WorkspaceLayout&, const Step_result& r) {
         // Focus went back to 1, so 3 lands directly below it and not at the bottom of the column.
         // The Full width in the action is ignored, because the column already has one.
         EXPECT_EQ(columns(r.layout), (Cols{{1, 3, 2}}));
         EXPECT_EQ(r.layout.tracks[0].width, TrackWidth{Third{}});
         // Sharing the height among three rows resizes the old ones too, so each row gets an
         // effect.
         EXPECT_EQ(effect_ids(r.effects), (Ids{1, 3, 2}));
       }},
      {"open beside the focused viewer", {open(), open(), Action::Request_focus{1, 1, 0}}, open(Third{}),
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{1}, {3}, {2}}));
         EXPECT_EQ(r.layout.focused, 3u);
         EXPECT_EQ(r.layout.camera.target_x, 0);  // its right edge, 600 + 400, is inside 1200
         // Viewer 2 is pushed to the right but keeps its size, and gets no effect.
         EXPECT_EQ(effect_ids(r.effects), (Ids{3}));
       }},
      {"open scrolls to a viewer beyond the right edge", {open(), open()}, open(),
       [](const WorkspaceLayout&, const Step_result& r) {
         // The third half column spans 1200 to 1800, so its right edge is in view once the camera
         // stands at 1800 - 1200 = 600.
         EXPECT_EQ(r.layout.camera.target_x, 600);
         EXPECT_EQ(r.layout.camera.x, 0);  // only the tick moves x
       }},
      {"consume left", {open(), open(Third{})}, Action::Consume_left{2},
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{1, 2}}));
         // The joined column keeps the width of the left one; the Third of viewer 2 goes away with
         // its old column.
         EXPECT_EQ(r.layout.tracks[0].width, TrackWidth{Half{}});
         ASSERT_EQ(r.effects.size(), 2u);
         // Two rows of equal weight split 800 into 400 each.
         EXPECT_EQ(r.effects[0].rect, (LogicalRect{0, 0, 600, 400}));
       }},
      {"expel the bottom row", {open(), open(Half{}, true), open(Half{}, true), Action::Cycle_width{1}},
       Action::Expel_right{3},
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{1, 2}, {3}}));
         // One cycle step took Half to TwoThirds, and the expelled viewer's new column copies that
         // width from the column it left.
         EXPECT_EQ(r.layout.tracks[1].width, TrackWidth{TwoThirds{}});
         EXPECT_EQ(effect_ids(r.effects), (Ids{1, 2, 3}));
       }},
      {"expel the middle of three", {open(), open(Half{}, true), open(Half{}, true), Action::Request_focus{1, 1, 0}},
       Action::Expel_right{2},
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{1, 3}, {2}}));
       }},
      {"cycle width four times returns to Third",
       {open(Third{}), Action::Cycle_width{1}, Action::Cycle_width{1}, Action::Cycle_width{1}},
       Action::Cycle_width{1},
       [](const WorkspaceLayout&, const Step_result& r) {
         // The setup takes three steps and the action the fourth, which closes the circle.
         EXPECT_EQ(r.layout.tracks[0].width, TrackWidth{Third{}});
         ASSERT_EQ(r.effects.size(), 1u);
         EXPECT_EQ(r.effects[0].rect.w, 400);
       }},
      {"cycle a custom width", {open(Custom{333})}, Action::Cycle_width{1},
       [](const WorkspaceLayout&, const Step_result& r) {
         // A custom width has no place in the cycle, so it enters at Third.
         EXPECT_EQ(r.layout.tracks[0].width, TrackWidth{Third{}});
       }},
      {"set width below the minimum", {open()}, Action::Set_width{1, 50},
       [](const WorkspaceLayout&, const Step_result& r) {
         // Widths below 180 are raised to 180 and not refused, and the effect carries the raised
         // value.
         EXPECT_EQ(r.layout.tracks[0].width, TrackWidth{Custom{180}});
         EXPECT_EQ(r.effects[0].rect.w, 180);
       }},
      {"set width above the viewport", {Action::Resize_viewport{1520, 800}, open()}, Action::Set_width{1, 5000},
       [](const WorkspaceLayout&, const Step_result& r) {
         // The upper limit is the current viewport width, here 1520 after the resize and no longer
         // 1200.
         EXPECT_EQ(r.layout.tracks[0].width, TrackWidth{Custom{1520}});
       }},
      {"swap keeps the row heights in place",
       {open(), open(Half{}, true), Action::Resize_split{1, 2, 200}, open(Third{})},
       Action::Drop_viewer{3, 1, DropZone::Swap},
       [](const WorkspaceLayout& before, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{3, 2}, {1}}));
         // Weights belong to the place in a swap: 3 takes over the enlarged row of 1, and 1 gets
         // the weight 3 had. The row borders therefore stay where they were.
         EXPECT_EQ(entry_of(r.layout, 3).weight, entry_of(before, 1).weight);
         EXPECT_EQ(entry_of(r.layout, 1).weight, entry_of(before, 3).weight);
         EXPECT_EQ(r.layout.focused, 3u);
         EXPECT_EQ(r.effects.size(), 3u);
       }},
      {"drop a lone viewer on itself changes nothing", {open(), open()}, Action::Drop_viewer{1, 1, DropZone::Before},
       [](const WorkspaceLayout& before, const Step_result& r) {
         // The whole layout is compared, so focus must stay on 2 as well; the dragged viewer does
         // not gain it.
         EXPECT_EQ(r.layout, before);
         EXPECT_TRUE(r.effects.empty());
       }},
      {"drop a stacked viewer on itself After pulls it out", {open(), open(Half{}, true), open(Third{})},
       Action::Drop_viewer{1, 1, DropZone::After},
       [](const WorkspaceLayout&, const Step_result& r) {
         // With another row in the column, the same drop on itself has a meaning: 1 leaves the
         // stack for a column of its own just after it.
         EXPECT_EQ(columns(r.layout), (Cols{{2}, {1}, {3}}));
         // A weight is relative to the rows of one column, so it starts again at 1 in a new one.
         EXPECT_EQ(entry_of(r.layout, 1).weight, 1.0);
         EXPECT_EQ(r.layout.focused, 1u);
       }},
      {"drop before another column", three_columns, Action::Drop_viewer{4, 3, DropZone::Before},
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{1, 2}, {4}, {3}}));
         EXPECT_EQ(r.layout.tracks[1].width, TrackWidth{Full{}});  // the moved viewer's old column width
       }},
      {"drop after the column on its right, emptying its own", three_columns,
       Action::Drop_viewer{3, 4, DropZone::After},
       [](const WorkspaceLayout&, const Step_result& r) {
         // Taking 3 out removes its column and shifts 4 one place to the left. The insert position
         // has to allow for that, or 3 would land one place off.
         EXPECT_EQ(columns(r.layout), (Cols{{1, 2}, {4}, {3}}));
         EXPECT_EQ(r.layout.tracks[2].width, TrackWidth{Third{}});
       }},
      {"drop above", three_columns, Action::Drop_viewer{4, 2, DropZone::Above},
       [](const WorkspaceLayout&, const Step_result& r) {
         // Viewer 4 was alone, so its old column disappears; no column may be left empty.
         EXPECT_EQ(columns(r.layout), (Cols{{1, 4, 2}, {3}}));
       }},
      {"drop below", three_columns, Action::Drop_viewer{1, 3, DropZone::Below},
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{2}, {3, 1}, {4}}));
         // Viewer 2 now fills its column and 3 shares one. Viewer 4 is told as well, although its
         // column did not change.
         EXPECT_EQ(effect_ids(r.effects), (Ids{2, 3, 1, 4}));
       }},
      {"move up on the top row still focuses and notifies", three_columns, Action::Move_viewer{1, Direction::Up},
       [](const WorkspaceLayout& before, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), columns(before));
         EXPECT_EQ(r.layout.focused, 1u);
         // Opening the full column at 1000 to 2200 had moved the target to 1000. Focusing viewer 1
         // brings it back to 0 even though no row moved.
         EXPECT_EQ(r.layout.camera.target_x, 0);
         EXPECT_EQ(effect_ids(r.effects), (Ids{1, 2, 3, 4}));
       }},
      {"move left on the first lone viewer", {open(), open()}, Action::Move_viewer{1, Direction::Left},
       [](const WorkspaceLayout&, const Step_result& r) {
         // There is nothing further left and the move does not wrap around, but focus, camera and
         // effects are handled as for a real move.
         EXPECT_EQ(columns(r.layout), (Cols{{1}, {2}}));
         EXPECT_EQ(r.layout.focused, 1u);
         EXPECT_EQ(r.layout.camera.target_x, 0);
         EXPECT_EQ(r.effects.size(), 2u);
       }},
      {"move down swaps rows with their weights", {open(), open(Half{}, true), Action::Resize_split{1, 2, 100}},
       Action::Move_viewer{1, Direction::Down},
       [](const WorkspaceLayout& before, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{2, 1}}));
         // Here the weight travels with the viewer, the opposite of a drop with Swap, where it
         // stays with the row.
         EXPECT_EQ(entry_of(r.layout, 1).weight, entry_of(before, 1).weight);
       }},
      {"move a stacked viewer left", three_columns, Action::Move_viewer{2, Direction::Left},
       [](const WorkspaceLayout&, const Step_result& r) {
         // A stacked viewer first leaves its stack for a new column beside it, which copies the
         // width; it does not jump into a neighbouring column.
         EXPECT_EQ(columns(r.layout), (Cols{{2}, {1}, {3}, {4}}));
         EXPECT_EQ(r.layout.tracks[0].width, TrackWidth{Half{}});
       }},
      {"move a lone viewer right swaps columns", three_columns, Action::Move_viewer{3, Direction::Right},
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{1, 2}, {4}, {3}}));
         // A lone viewer trades places with the next column, and the width moves along with the
         // column.
         EXPECT_EQ(r.layout.tracks[2].width, TrackWidth{Third{}});
       }},
      {"resize split far down leaves the lower row at the minimum", {open(), open(Half{}, true)},
       Action::Resize_split{1, 2, 1e9},
       [](const WorkspaceLayout&, const Step_result& r) {
         // The smallest row is 80 high. Of a height of 800 shared by a total weight of 2 that is
         // 80 / 800 * 2 = 0.2, which leaves 1.8 for the upper row. The sum of the two weights does
         // not change.
         const double m = 80.0 / 800.0 * 2.0;
         EXPECT_DOUBLE_EQ(entry_of(r.layout, 2).weight, m);
         EXPECT_DOUBLE_EQ(entry_of(r.layout, 1).weight, 2.0 - m);
         ASSERT_EQ(r.effects.size(), 2u);
         // Compared exactly: the lower row takes what the upper one leaves, so rounding opens no
         // gap and causes no overlap.
         EXPECT_EQ(r.effects[1].rect.h, 800 - r.effects[0].rect.h);
       }},
      {"resize split far up", {open(), open(Half{}, true)}, Action::Resize_split{1, 2, -1e9},
       [](const WorkspaceLayout&, const Step_result& r) {
         // The same limit from the other side: now the upper row stops at 0.2.
         const double m = 80.0 / 800.0 * 2.0;
         EXPECT_DOUBLE_EQ(entry_of(r.layout, 1).weight, m);
         EXPECT_DOUBLE_EQ(entry_of(r.layout, 2).weight, 2.0 - m);
       }},
      {"resize split of rows that are not adjacent", {open(), open(Half{}, true), open(Half{}, true)},
       Action::Resize_split{1, 3, 100},
       [](const WorkspaceLayout& before, const Step_result& r) {
         // Row 2 lies between 1 and 3, so they share no border to drag. The action is accepted
         // without a change, yet the effects for the column are still sent.
         EXPECT_EQ(r.layout, before);
         EXPECT_EQ(r.effects.size(), 3u);
       }},
      {"pan far left", {open(), open(), open()}, Action::Pan_camera{-10000},
       [](const WorkspaceLayout&, const Step_result& r) { EXPECT_EQ(r.layout.camera.target_x, 0); }},
      {"pan far right", {open(), open(), open()}, Action::Pan_camera{10000},
       [](const WorkspaceLayout&, const Step_result& r) { EXPECT_EQ(r.layout.camera.target_x, 1800); }},
      {"toggle overview twice", {Action::Toggle_overview{}}, Action::Toggle_overview{},
       [](const WorkspaceLayout&, const Step_result& r) { EXPECT_EQ(r.layout.camera.zoom, 1.0); }},
      {"resize viewport shrinks the camera range", {open(), open(), open(), Action::Pan_camera{1800}},
       Action::Resize_viewport{400, 300},
       [](const WorkspaceLayout&, const Step_result& r) {
         // The range ends at the total width of the columns, not at that width less the viewport:
         // 3 * 200 = 600, so the old target of 1800 is cut to 600.
         EXPECT_EQ(r.layout.camera.target_x, 600);  // three halves of 400
         EXPECT_EQ(r.layout.camera.velocity, 0);
         // Column sizes follow the new viewport, but this action reports no effects for them.
         EXPECT_TRUE(r.effects.empty());
       }},
      {"close the focused viewer", three_columns, Action::Close_viewer{4},
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_EQ(columns(r.layout), (Cols{{1, 2}, {3}}));
         // Focus goes to the first viewer of the first column, not to 3, the nearest neighbour.
         EXPECT_EQ(r.layout.focused, 1u);
         EXPECT_TRUE(r.effects.empty());
       }},
      {"close another viewer keeps the focus", three_columns, Action::Close_viewer{1},
       [](const WorkspaceLayout&, const Step_result& r) { EXPECT_EQ(r.layout.focused, 4u); }},
      {"close the last viewer", {open(), Action::Pan_camera{300}}, Action::Close_viewer{1},
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_TRUE(r.layout.tracks.empty());
         EXPECT_FALSE(r.layout.focused);
         EXPECT_EQ(r.layout.camera.target_x, 0);
         // The counter keeps running even when the layout is empty, so id 1 cannot come back and
         // be confused with the closed viewer.
         EXPECT_EQ(r.layout.next, 2);
       }},
      {"set viewer meta", {open()}, Action::Set_viewer_meta{1, "new", "new Put"},
       [](const WorkspaceLayout&, const Step_result& r) {
         EXPECT_EQ(entry_of(r.layout, 1).title, "new");
         EXPECT_EQ(entry_of(r.layout, 1).tag, "new Put");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkspaceLayout before = run(start(), c.setup);
    // A copy made before the step, to compare with the argument afterwards.
    const WorkspaceLayout kept = before;
    auto r = step(before, c.action);
    ASSERT_TRUE(r.has_value());
    c.check(before, *r);
    EXPECT_EQ(before, kept);  // the argument is never changed
  }
}

TEST(LayoutReducer, Refusals) {
  struct Case {
    const char* name;
    std::vector<LayoutAction> setup;
    LayoutAction action;
    Layout_error error;
  };
  const auto U = Layout_error::Unknown_viewer;
  // A refusal gives an error and no layout. Consuming needs a lone viewer with a column to its
  // left: viewer 1 lacks the column, and viewer 2 has viewer 3 below it. Viewport sizes must be
  // finite as well as large enough.
  const Case cases[] = {
      {"consume the first column", {open(), open()}, Action::Consume_left{1}, Layout_error::Cannot_consume},
      {"consume a stacked viewer", {open(), open(), open(Half{}, true)}, Action::Consume_left{2},
       Layout_error::Cannot_consume},
      {"expel a lone viewer", {open(), open()}, Action::Expel_right{2}, Layout_error::Cannot_expel},
      {"viewport too narrow", {}, Action::Resize_viewport{199, 800}, Layout_error::Invalid_display},
      {"viewport too low", {}, Action::Resize_viewport{800, 99}, Layout_error::Invalid_display},
      {"viewport NaN", {}, Action::Resize_viewport{std::nan(""), 800}, Layout_error::Invalid_display},
      {"viewport infinite", {}, Action::Resize_viewport{800, INFINITY}, Layout_error::Invalid_display},
      {"consume unknown", {open()}, Action::Consume_left{9}, U},
      {"expel unknown", {open()}, Action::Expel_right{9}, U},
      {"cycle unknown", {open()}, Action::Cycle_width{9}, U},
      {"drop unknown source", {open()}, Action::Drop_viewer{9, 1, DropZone::Swap}, U},
      {"drop unknown target", {open()}, Action::Drop_viewer{1, 9, DropZone::Above}, U},
      {"move unknown", {open()}, Action::Move_viewer{9, Direction::Up}, U},
      {"set width unknown", {open()}, Action::Set_width{9, 300}, U},
      {"resize split unknown upper", {open()}, Action::Resize_split{9, 1, 10}, U},
      {"confirm unknown", {open()}, Action::Confirm_focus{9, 1, 1}, U},
      {"request unknown", {open()}, Action::Request_focus{9, 1, 1}, U},
      {"meta unknown", {open()}, Action::Set_viewer_meta{9, "a", "b"}, U},
      {"close unknown", {open()}, Action::Close_viewer{9}, U},
      {"close a closed viewer", {open(), Action::Close_viewer{1}}, Action::Close_viewer{1}, U},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = step(run(start(), c.setup), c.action);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // A lower viewer that does not exist is no refusal.
  EXPECT_TRUE(step(run(start(), {open()}), Action::Resize_split{1, 9, 10}).has_value());
}

TEST(LayoutReducer, IdentifiersStopAtTheWireRange) {
  auto l = start();
  // The largest 32-bit id is still handed out. The next open is refused, since a counter that
  // wrapped would give out ids already in use.
  l.next = 4294967295;
  auto r = step(l, open());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->layout.focused, 4294967295u);
  auto full = step(r->layout, open());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Layout_error::Ids_exhausted);
}

TEST(LayoutReducer, FocusHandshake) {
  struct Case {
    std::int64_t request_serial, confirm_serial, request_time, confirm_time;
    bool current;
  } cases[] = {
      {7, 7, 100, 600, true},
      {7, 7, 100, 601, false},
      {0, 0, 100, 100, false},
      {7, 8, 100, 100, false},
      {7, 7, 100, 100, true},
      // The difference wraps as 64-bit arithmetic does instead of overflowing.
      {7, 7, INT64_MAX, INT64_MIN, true},
  };
  // A confirmation is current if its serial equals the requested one, is not 0, and comes at most
  // 500 after the request: 600 - 100 = 500 passes and 601 - 100 does not. In the last row
  // INT64_MIN - INT64_MAX wraps to 1, which is within the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confirm_time);
    // The pan after the request takes the camera away from viewer 1, so that a scroll back to it
    // can be seen.
    auto l = run(start(), {open(), open(), open(), Action::Request_focus{1, c.request_serial, c.request_time},
                           Action::Pan_camera{1800}});
    EXPECT_EQ(l.focused, 1u);
    EXPECT_EQ(entry_of(l, 1).focus_serial, c.request_serial);
    auto r = step(l, Action::Confirm_focus{1, c.confirm_serial, c.confirm_time});
    ASSERT_TRUE(r);
    // A late or mismatched confirmation marks the viewer and leaves the camera alone; a current
    // one scrolls to it.
    EXPECT_EQ(entry_of(r->layout, 1).marked, !c.current);
    EXPECT_EQ(r->layout.camera.target_x, c.current ? 0 : 1800);
  }
  // A new request clears the mark.
  auto marked = run(start(), {open(), Action::Confirm_focus{1, 3, 3}});
  EXPECT_TRUE(entry_of(marked, 1).marked);
  EXPECT_FALSE(entry_of(run(marked, {Action::Request_focus{1, 4, 4}}), 1).marked);
}

TEST(LayoutReducer, CameraSpringSettlesOnTheTarget) {
  auto l = run(start(1200, 800), {open(Full{}), open(Full{}), Action::Pan_camera{-10000}});
  // The members are x, target, velocity and zoom. Two full columns allow a range up to 2400, so
  // the target 600 is not clamped.
  l.camera = {0, 600, 0, 1};
  int ticks = 0;
  while (l.camera.x != 600 && ticks < 100) {
    l = step(l, Action::Tick_camera{0.016})->layout;
    ++ticks;
    // The spring is critically damped: from rest it approaches the target without passing it.
    ASSERT_LE(l.camera.x, 600);
  }
  // Settling needs a small distance and a low speed together. After 28 ticks the camera is about
  // 0.029 short but still moves at 0.75; after 29 it is 0.019 short at just under 0.5, and x is
  // set to the target.
  EXPECT_EQ(ticks, 29);
  EXPECT_EQ(l.camera.x, 600);
}

TEST(LayoutReducer, CameraSpringClampsItsStep) {
  auto l = run(start(1200, 800), {open(Full{}), open(Full{})});
  l.camera = {0, 600, 0, 1};
  // A long pause between ticks counts as 0.05, so the camera cannot leap after a stall.
  const auto one = step(l, Action::Tick_camera{1.0})->layout.camera;
  const auto capped = step(l, Action::Tick_camera{0.05})->layout.camera;
  EXPECT_EQ(one, capped);
  // One step of the closed form: k = e^-1.4, a = 28 x -600.
  const double k = std::exp(-28 * 0.05);
  // The offset -600 and a * dt = -840 add up to -1440; times k, about 0.2466, this leaves x near
  // 244.9.
  EXPECT_DOUBLE_EQ(capped.x, 600 + (-600 + 28 * -600 * 0.05) * k);
  EXPECT_DOUBLE_EQ(capped.velocity, -28 * (28 * -600) * 0.05 * k);

  // dt = 0 only clamps and snaps.
  l.camera = {599.97, 600, 0.4, 1};
  // An offset of 0.03 is close enough to snap, while the velocity stays as it was. The next check
  // shows that 0.1 is too far, even at rest.
  EXPECT_EQ(step(l, Action::Tick_camera{0})->layout.camera, (Camera{600, 600, 0.4, 1}));
  l.camera = {599.9, 600, 0, 1};
  EXPECT_EQ(step(l, Action::Tick_camera{0})->layout.camera, (Camera{599.9, 600, 0, 1}));
  l.camera = {5000, 9000, 3, 1};  // both beyond max 2400
  const auto clamped = step(l, Action::Tick_camera{0})->layout.camera;
  EXPECT_EQ(clamped.target_x, 2400);
  EXPECT_EQ(clamped.x, 2400);
}

TEST(LayoutReducer, ToggleOverviewFromAnyZoom) {
  auto l = start();
  // Toggling goes to 1 from a zoom between the two end values, and to 0.25 from exactly 1.
  l.camera.zoom = 0.5;
  EXPECT_EQ(step(l, Action::Toggle_overview{})->layout.camera.zoom, 1.0);
  l.camera.zoom = 1.0;
  EXPECT_EQ(step(l, Action::Toggle_overview{})->layout.camera.zoom, 0.25);
}

// Random action sequences keep the layout's invariants; old layouts stay as they were.
TEST(LayoutReducer, RandomActionSequencesKeepTheInvariants) {
  // The fixed seed repeats the same sequences on each run. The standard fixes the output of this
  // generator, and pick uses a plain remainder because library distributions may differ between
  // platforms.
  std::mt19937_64 rng(20261215);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const TrackWidth widths[] = {Third{}, Half{}, TwoThirds{}, Full{}, Custom{350}};
  for (int run_no = 0; run_no < 200; ++run_no) {
    // Starts from 800 by 400 upward, well above the sizes that create or a resize would refuse.
    auto l = start(800 + pick(1200), 400 + pick(800));
    std::vector<std::pair<WorkspaceLayout, WorkspaceLayout>> history;  // value and its copy
    for (int i = 0; i < 120; ++i) {
      // Gives 1 to next + 1, so closed ids and ids not handed out yet come up too and exercise the
      // refusals.
      const auto id = static_cast<Viewer_id>(1 + pick(static_cast<int>(l.next) + 1));
      const auto other = static_cast<Viewer_id>(1 + pick(static_cast<int>(l.next) + 1));
      LayoutAction a;
      switch (pick(16)) {
        case 0: a = Action::Toggle_overview{}; break;
        // Two of the sixteen numbers open a viewer and one closes, so layouts tend to grow. The
        // braces also fix the order of the pick calls from left to right, which keeps the sequence
        // repeatable.
        case 1: case 2: a = Action::Open_viewer{pick(2) == 0, widths[pick(5)], 1, "t", "g"}; break;
        case 3: a = Action::Consume_left{id}; break;
        case 4: a = Action::Expel_right{id}; break;
        case 5: a = Action::Cycle_width{id}; break;
        case 6: a = Action::Drop_viewer{id, other, static_cast<DropZone>(pick(5))}; break;
        case 7: a = Action::Move_viewer{id, static_cast<Direction>(pick(4))}; break;
        case 8: a = Action::Set_width{id, static_cast<double>(pick(3000))}; break;
        case 9: a = Action::Resize_split{id, other, static_cast<double>(pick(2000) - 1000)}; break;
        case 10: a = Action::Pan_camera{static_cast<double>(pick(4000) - 2000)}; break;
        case 11: a = Action::Confirm_focus{id, pick(3), pick(1000)}; break;
        case 12: a = Action::Request_focus{id, pick(3), pick(1000)}; break;
        // Steps reach up to 0.099, past the 0.05 at which a tick is capped.
        case 13: a = Action::Tick_camera{pick(100) / 1000.0}; break;
        // The smallest sizes here, 150 by 80, are too small and must be refused without harm to
        // the layout.
        case 14: a = Action::Resize_viewport{150.0 + pick(2000), 80.0 + pick(1000)}; break;
        default: a = Action::Close_viewer{id}; break;
      }
      if (pick(10) == 0) history.emplace_back(l, l);
      auto r = step(l, a);
      // A refused action leaves l as it was, so the run goes on from the same layout.
      if (!r) continue;
      l = std::move(r->layout);

      // One set for the whole layout, so an id may not appear twice even in different columns.
      std::set<Viewer_id> seen;
      for (const auto& t : l.tracks) {
        ASSERT_FALSE(t.viewers.empty()) << "empty column after action " << a.index();
        for (const auto& e : t.viewers) {
          ASSERT_TRUE(seen.insert(e.id).second) << "duplicate id " << e.id;
          // The next id lies above each one in use, so a new viewer cannot collide with an old
          // one.
          ASSERT_GT(l.next, static_cast<std::int64_t>(e.id));
        }
      }
      if (l.focused) {
        ASSERT_TRUE(seen.contains(*l.focused));
      }
      // Every step that ends in a tick or a clamp leaves the camera inside its range; the others may
      // leave x outside until the next tick (a column that shrinks does not move the camera).
      const auto ticked = step(l, Action::Tick_camera{0.016})->layout;
      const double m = max_camera_x(ticked);
      ASSERT_GE(ticked.camera.x, 0);
      ASSERT_LE(ticked.camera.x, m);
      ASSERT_GE(ticked.camera.target_x, 0);
      ASSERT_LE(ticked.camera.target_x, m);
    }
    // Compared after the run, when later steps have had their chance to disturb an older layout.
    for (const auto& [value, copy] : history) ASSERT_EQ(value, copy);
  }
}
