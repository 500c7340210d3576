/*
 * Checks the workspace layout functions with fixed inputs and exact numbers: track widths, row
 * heights, column positions, camera limits, list edits and fuzzy search. Two helpers build viewers
 * and layouts by hand, so a test picks its own ids, weights and tracks instead of relying on
 * insertion calls. Several tests walk a table of cases and print the case on failure. Each test
 * builds its own data, so no state passes from one to another.
 */
#include "mox_workspace/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mox_workspace::Layout;
using mox_workspace::Viewer_id;

namespace {

// The node is fixed at 7 so that the stacking test can tell that placement carries it over from
// the entry.
ViewerEntry entry(Viewer_id id, double weight = 1.0, std::string title = "t", std::string tag = "") {
  ViewerEntry e;
  e.id = id;
  e.node = 7;
  e.title = std::move(title);
  e.tag = std::move(tag);
  e.weight = weight;
  return e;
}

// Starts from create so that the camera and the other fields hold their opening values, then
// replaces the tracks. The size must be one that create accepts, such as 200 by 100 or more,
// because value() needs a layout to return.
WorkspaceLayout layout_of(double vw, double vh, std::vector<Track> tracks) {
  auto l = create(vw, vh).value();
  l.tracks = std::move(tracks);
  return l;
}

}  // namespace

TEST(Layout, CreateRefusesSmallOrNonFiniteDisplays) {
  struct Case {
    double w, h;
    bool ok;
  } cases[] = {
      {200, 100, true},
      {199.9, 600, false},
      {800, 99, false},
      {std::numeric_limits<double>::infinity(), 600, false},
      {800, std::nan(""), false},
  };
  for (const auto& c : cases) {
    auto l = create(c.w, c.h);
    EXPECT_EQ(l.has_value(), c.ok) << c.w << "x" << c.h;
    // A refused size leaves no layout in l, so the checks below this branch must not run for it.
    if (!c.ok) {
      EXPECT_EQ(l.error(), Layout_error::Invalid_display);
      continue;
    }
    EXPECT_TRUE(l->tracks.empty());
    EXPECT_EQ(l->next, 1);
    EXPECT_FALSE(l->focused);
    EXPECT_EQ(l->camera, (Camera{0, 0, 0, 1}));
  }
}

// Presets are fractions of the 1200 viewport, so Third gives 400. Custom counts pixels with a
// floor of 80, which lifts 50 and leaves 500 alone. Cycling goes from Full back to Third, and both
// custom widths also lead to Third.
TEST(Layout, TrackWidthsResolveAndCycle) {
  struct Case {
    TrackWidth w;
    double px;
    TrackWidth next;
  } cases[] = {
      {Third{}, 400, Half{}},      {Half{}, 600, TwoThirds{}},   {TwoThirds{}, 800, Full{}},
      {Full{}, 1200, Third{}},     {Custom{50}, 80, Third{}},    {Custom{500}, 500, Third{}},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(resolve_track_width(1200, c.w), c.px, 1e-9);
    EXPECT_EQ(cycle_preset(c.w), c.next);
  }
}

// Rows get whole heights and the last takes what is left, so the stack fills the viewport exactly:
// 800 / 3 gives 266, 266 and then 800 - 532 = 268.
TEST(Layout, VerticalStackSplitsTheHeight) {
  struct Case {
    std::vector<double> weights;
    double vh;
    std::vector<double> ys, heights;
  } cases[] = {
      {{1.0}, 832, {0}, {832}},
      {{1.0, 1.0, 1.0}, 800, {0, 266, 532}, {266, 266, 268}},
      // Weights of 0 and below count as 0.1.
      {{0.0, -3.0, 0.8}, 1000, {0, 100, 200}, {100, 100, 800}},
  };
  for (const auto& c : cases) {
    std::vector<ViewerEntry> entries;
    for (std::size_t i = 0; i < c.weights.size(); ++i) entries.push_back(entry(Viewer_id(i + 1), c.weights[i]));
    auto placed = layout_vertical_stack(40, 300, c.vh, entries);
    ASSERT_EQ(placed.size(), c.ys.size());
    for (std::size_t i = 0; i < placed.size(); ++i) {
      EXPECT_EQ(placed[i].y, c.ys[i]) << i;
      EXPECT_EQ(placed[i].height, c.heights[i]) << i;
      EXPECT_EQ(placed[i].x, 40);
      EXPECT_EQ(placed[i].width, 300);
      EXPECT_EQ(placed[i].id, entries[i].id);
      EXPECT_EQ(placed[i].node, 7u);
    }
  }
}

// An even share would be 600 / 40 = 15, below the floor of 20, so each row gets 20 and the last
// one ends at 800.
TEST(Layout, RowsKeepTheirMinimumHeightPastTheBottom) {
  std::vector<ViewerEntry> entries;
  for (Viewer_id i = 1; i <= 40; ++i) entries.push_back(entry(i));
  auto placed = layout_vertical_stack(0, 100, 600, entries);
  ASSERT_EQ(placed.size(), 40u);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    EXPECT_EQ(placed[i].height, 20) << i;
    EXPECT_EQ(placed[i].y, 20.0 * static_cast<double>(i));
  }
  EXPECT_GT(placed.back().y + placed.back().height, 600);
}

TEST(Layout, StripPlacesColumnsLeftToRight) {
  // The widths come to 400, 250 and 600, so the columns start at 0, 400 and 650 and the content
  // ends at 1250. Viewers 1 and 2 share a column, which puts the second at 800 / 2 = 400.
  auto l = layout_of(1200, 800, {{Third{}, {entry(1), entry(2)}}, {Custom{250}, {entry(3)}}, {Half{}, {entry(4)}}});
  auto placed = strip_viewers(l);
  ASSERT_EQ(placed.size(), 4u);
  EXPECT_EQ(placed[0].x, 0);
  EXPECT_EQ(placed[1].x, 0);
  EXPECT_EQ(placed[1].y, 400);
  EXPECT_EQ(placed[2].x, 400);
  EXPECT_EQ(placed[2].width, 250);
  EXPECT_EQ(placed[3].x, 650);
  EXPECT_EQ(placed[3].width, 600);
  EXPECT_EQ(strip_content_width(l), 1250);
  EXPECT_EQ(max_camera_x(l), 1250);
}

TEST(Layout, MaxCameraIsTheWholeContentWidth) {
  auto empty = create(1000, 600).value();
  EXPECT_EQ(max_camera_x(empty), 0);
  // The content is just as wide as the viewport, yet the limit is 1000 and not 0, since the
  // viewport width is not subtracted.
  auto two = layout_of(1000, 600, {{Half{}, {entry(1)}}, {Half{}, {entry(2)}}});
  EXPECT_EQ(max_camera_x(two), 1000);
}

TEST(Layout, ClampCameraZeroesVelocityOnlyWhenTheTargetMoved) {
  auto l = layout_of(1000, 600, {{Half{}, {entry(1)}}});  // max 500
  l.camera = {700, 300, 12, 1};
  auto c = clamp_camera(l).camera;
  // The position drops from 700 to 500, but the velocity stays 12 because the target of 300 was
  // already in range.
  EXPECT_EQ(c, (Camera{500, 300, 12, 1}));
  l.camera = {100, 900, 12, 0.25};
  c = clamp_camera(l).camera;
  // Now the target drops from 900 to 500, and that clears the velocity.
  EXPECT_EQ(c, (Camera{100, 500, 0, 0.25}));
}

TEST(Layout, CenteringBringsTheViewerIntoView) {
  // Columns at x 0, 500, 1000, 1500 (each 500 wide), viewport 1000.
  auto l = layout_of(1000, 600, {{Half{}, {entry(1)}}, {Half{}, {entry(2)}}, {Half{}, {entry(3)}}, {Half{}, {entry(4)}}});
  struct Case {
    double target;
    Viewer_id id;
    double expected;
  } cases[] = {
      {0, 2, 0},        // already inside
      {0, 3, 500},      // right edge goes to the viewport's right edge
      {0, 4, 1000},
      {1200, 2, 500},   // left edge goes to the left edge
      {700, 99, 700},   // unknown viewer
  };
  for (const auto& c : cases) {
    // Position and target start equal, so a row that moves the target also shows that x stays put.
    // Viewer 3 ends at 1500, which needs a target of 1500 - 1000 = 500.
    l.camera = {c.target, c.target, 3, 1};
    auto cam = center_camera_for_viewer(l, c.id);
    EXPECT_EQ(cam.target_x, c.expected) << c.id;
    EXPECT_EQ(cam.x, c.target);
    EXPECT_EQ(cam.velocity, 3);
  }
}

TEST(Layout, ListHelpers) {
  EXPECT_EQ(insert_at(0, 9, std::vector{1, 2}), (std::vector{9, 1, 2}));
  EXPECT_EQ(insert_at(1, 9, std::vector{1, 2}), (std::vector{1, 9, 2}));
  EXPECT_EQ(insert_at(2, 9, std::vector{1, 2}), (std::vector{1, 2, 9}));
  EXPECT_EQ(insert_at(-1, 9, std::vector{1, 2}), (std::vector{1, 2, 9}));

  auto ids = [](const std::vector<ViewerEntry>& v) {
    std::vector<Viewer_id> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
  };
  const std::vector<ViewerEntry> col{entry(1), entry(2)};
  // The flag picks the side of the anchor viewer: false inserts before it, true after it. Anchor 5
  // is not in the column, so the entry goes to the end.
  EXPECT_EQ(ids(insert_viewer_rel(1, false, entry(9), col)), (std::vector<Viewer_id>{9, 1, 2}));
  EXPECT_EQ(ids(insert_viewer_rel(1, true, entry(9), col)), (std::vector<Viewer_id>{1, 9, 2}));
  EXPECT_EQ(ids(insert_viewer_rel(5, false, entry(9), col)), (std::vector<Viewer_id>{1, 2, 9}));

  const std::vector<Track> tracks{{Third{}, {entry(1)}}, {Half{}, {entry(2), entry(3)}}};
  // Viewer 1 was alone in its track, so the track goes too and the Half track moves to index 0.
  // Removing viewer 3 keeps its track, which still holds viewer 2.
  auto removed = remove_viewer_from_tracks(1, tracks);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].width, TrackWidth{Half{}});
  EXPECT_EQ(remove_viewer_from_tracks(3, tracks)[1].viewers.size(), 1u);
  EXPECT_EQ(find_track_idx(3, tracks), 1u);
  EXPECT_EQ(find_track_idx(4, tracks), std::nullopt);
  auto found = find_viewer_entry(2, tracks);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, TrackWidth{Half{}});
  EXPECT_EQ(found->second.id, 2u);
}

TEST(Fuzzy, ScoresGreedyMatches) {
  struct Case {
    std::string_view query, text;
    std::optional<int> score;
  } cases[] = {
      {"", "", 1},
      {"", "anything", 1},
      {"ab", "ab", 24},     // 15 at the start, then 5 + 4 x 1
      {"AB", "ab", 24},
      {"ab", "AB", 24},
      {"b", "a/b", 15},     // after a slash
      {"b", "a b", 15},     // after a space
      {"b", "ab", 5},
      {"ba", "ab", std::nullopt},
      {"abc", "ab", std::nullopt},
      {"ac", "abc", 20},    // the run breaks at b
      // Greedy: the first 'a' is taken although "a" after '/' would score more.
      {"ab", "xa/ab", 5 + 5},
      {"\xc3\xa9", "caf\xc3\xa9", 5 + 9},
  };
  // Matching works on bytes: the two-byte letter in the last case scores 5 for its first byte and
  // 5 + 4 = 9 for the second, 14 in total.
  for (const auto& c : cases) EXPECT_EQ(fuzzy_score(c.query, c.text), c.score) << c.query << " / " << c.text;
}

TEST(Fuzzy, OmniSearchRanksStablyOverTitleAndTag) {
  auto l = layout_of(1200, 800,
                     {{Third{}, {entry(1, 1, "notes", "notes.md Put"), entry(2, 1, "build", "make Run")}},
                      {Half{}, {entry(3, 1, "main.c", "src/main.c Put"), entry(4, 1, "mux", "+Mux")}}});
  auto all = omni_search(l, "");
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, Viewer_id(i + 1));
    EXPECT_EQ(all[i].score, 1);
  }
  // "make" (after a space) and "main.c" (at the start) both score 24 and keep strip order; "notes.md"
  // has an m but no a after it, and "+Mux" has no a at all.
  auto hits = omni_search(l, "ma");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (OmniHit{2, "build", 24}));
  EXPECT_EQ(hits[1], (OmniHit{3, "main.c", 24}));
  auto put = omni_search(l, "put");
  // Case is ignored, so both tags ending in Put match after a space, tie, and stay in strip order.
  ASSERT_EQ(put.size(), 2u);
  EXPECT_EQ(put[0].id, 1u);
  EXPECT_EQ(put[1].id, 3u);
}
