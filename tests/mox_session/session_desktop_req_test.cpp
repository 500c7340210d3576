// The desktop-wide panel IPC requests (desktop state and restore, layout operations, appearance,
// panel statistics) served on a session state whose window is the recording stand-in.

#include <gtest/gtest.h>

#include "mox_native/window_recorder.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_session/session_commands.hpp"
#include "mox_session/session_ipc.hpp"
#include "mox_session/session_state.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

using namespace Session_state;
namespace kt = mox_workspace::Kesti_text;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace lo = Panel_ipc::layout_op;

// Session state wired to a recording window, with requests going straight to the handler and no
// socket between. The window is declared before the state that points to it, so it is destroyed
// after it.
struct Desktop_req : ::testing::Test {
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  IpcPeer peer;
  Desktop_req() {
    st.ops = &win.ops();
    st.win = win.handle();
    st.ws = *Layout::create(1520.0, 832.0);
    st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
    st.hostname = "box";
  }
  // The default place opens a column to the right, while Stack puts the panel below an existing
  // one. The tests rely on this to build columns of one or two panels.
  Viewer_id open(std::string tag, Panel_ipc::PanelPlace place = Panel_ipc::PanelPlace::Right) {
    return spawn_panel(st, place, Layout::Half{}, "FILE", PanelAccent::Neutral, PanelMode::Mono, tag, "body", false)
        ->first;
  }
  Panel_ipc::PanelIpcMessage ipc(const Panel_ipc::PanelIpcRequest& r) { return Session_ipc::handle_ipc_req(st, peer, r); }
  Panel_ipc::PanelIpcMessage layout(Panel_ipc::LayoutOp op) { return ipc(req::Layout_panel{std::move(op)}); }
  // Returns an empty text for any reply that is not an error, so comparing with an expected
  // message also fails when the request was accepted.
  static std::string error_of(const Panel_ipc::PanelIpcMessage& m) {
    auto* e = std::get_if<msg::Error>(&m);
    return e ? e->message : "";
  }
};

// The delta is held to −5..20, so 99 is stored as 20 and −9 as −5. A tag of blanks does not
// replace the system tag.
TEST_F(Desktop_req, RestoreClampsTheFontDeltaAndKeepsABlankSystemTag) {
  struct Case {
    std::int64_t sent;
    int stored;
  } cases[] = {{99, 20}, {-9, -5}, {3, 3}};
  for (const auto& c : cases) {
    ipc(req::Restore_desktop{false, Theme::Light, c.sent, "   ", st.ws.camera.target_x + 0.4});
    EXPECT_EQ(st.font_delta, c.stored);
  }
  EXPECT_EQ(st.theme, Theme::Light);
  EXPECT_EQ(kt::to_string(st.root_tag), root_tag_text);
  EXPECT_EQ(st.ws.camera.target_x, 0.0);  // a fraction of a pixel away: the camera stays
}

// A restored camera moves only past 0.999 px from where it is headed, either way.
TEST_F(Desktop_req, RestoreMovesTheCameraOnlyPastAPixel) {
  // Four half-width panels make the strip about twice as wide as the window, which leaves the
  // camera room for positions around 300.
  for (int i = 0; i < 4; ++i) open("/tmp/p" + std::to_string(i) + " | ");
  struct Case {
    double offset;
    bool moves;
  } cases[] = {{0.5, false}, {0.9, false}, {0.99, false}, {-0.99, false}, {1.0, true}, {-1.5, true}, {40.0, true}};
  for (const auto& c : cases) {
    // Puts the camera at rest at 300 before each case. Without this, a case that moves it would
    // shift the starting point of the next one.
    st.ws.camera.x = st.ws.camera.target_x = 300.0;
    ipc(req::Restore_desktop{false, Theme::Dark, 0, "", 300.0 + c.offset});
    if (c.moves) EXPECT_DOUBLE_EQ(st.ws.camera.target_x, 300.0 + c.offset) << c.offset;
    else EXPECT_EQ(st.ws.camera.target_x, 300.0) << c.offset;
  }
}

TEST_F(Desktop_req, RestoreWithResetDropsPanelsAndTellsTheirAppsToClose) {
  Viewer_id a = open("/tmp/a | ");
  auto made = Mox_native_core::Shm_chan::create();
  ASSERT_TRUE(made);
  // The test plays the app by opening the other end of the channel under the name that create
  // returned. This end stays open after the session has dropped the panel, so the message can
  // still be read.
  auto app = Mox_native_core::Shm_chan::open(made->second);
  ASSERT_TRUE(app);
  // The pane takes ownership of the session's end, so the reset has an app to notify.
  st.panes.at(a).shm = std::move(made->first);
  // Focuses the panel that is about to disappear; the reset must not leave the focus on an id that
  // no longer exists.
  st.key_focus = BodyOf{a};
  EXPECT_TRUE(std::holds_alternative<msg::Ok>(ipc(req::Restore_desktop{true, Theme::Dark, 0, "", 500.0})));
  EXPECT_TRUE(st.panes.empty());
  EXPECT_TRUE(Layout::strip_viewers(st.ws).empty());
  // "No focused panel": the root tag.
  EXPECT_EQ(st.key_focus, KeyFocus(RootTag{}));
  auto ev = Mox_native_core::Shm_chan::poll_input(*app);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, 7);
  EXPECT_EQ(st.ws.camera.target_x, 0.0);  // the camera x is not applied on a reset
}

TEST_F(Desktop_req, DesktopStateReportsColumnsAndRows) {
  EXPECT_TRUE(std::get<msg::Desktop_state>(ipc(req::Get_desktop_state{})).state.slots.empty());
  Viewer_id a = open("/tmp/a | ");
  Viewer_id b = open("/tmp/b | ", Panel_ipc::PanelPlace::Stack);
  Viewer_id c = open("/tmp/c | ");
  auto ds = std::get<msg::Desktop_state>(ipc(req::Get_desktop_state{})).state;
  ASSERT_EQ(ds.slots.size(), 3u);
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> where;
  // Slots are looked up by panel id, so the test does not depend on the order in which they are
  // reported.
  for (const auto& s : ds.slots) where[s.panel_id] = {s.col, s.row};
  EXPECT_EQ(where[a], (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(where[b], (std::pair<std::int64_t, std::int64_t>{0, 1}));
  EXPECT_EQ(where[c].second, 0);
  // Only the direction is checked: the panel opened to the right must be in a later column,
  // whatever its exact number.
  EXPECT_GT(where[c].first, 0);
}

TEST_F(Desktop_req, LayoutOpsAnswerRefusalsAndUnknownPanels) {
  Viewer_id a = open("/tmp/a | ");
  Viewer_id b = open("/tmp/b | ", Panel_ipc::PanelPlace::Stack);
  Viewer_id c = open("/tmp/c | ");
  // Both the moved panel and the drop target have to exist: the second request names a valid panel
  // but an unknown target and is refused with the same text.
  EXPECT_EQ(error_of(layout(lo::Move_dir{999, Layout::Direction::Left})), "unknown panel_id");
  EXPECT_EQ(error_of(layout(lo::Drop{a, 999, Layout::DropZone::Before})), "unknown panel_id");
  // c is alone in its column, so there is no split to move, whereas b shares a column with a and
  // the same request succeeds.
  EXPECT_EQ(error_of(layout(lo::Resize_split{c, 10.0})), "panel is not in a stacked column");
  EXPECT_TRUE(std::holds_alternative<msg::Ok>(layout(lo::Resize_split{b, 10.0})));
  // 50 points ask the layout for its floor of 120.
  auto asked = mox_workspace::Layout::step(st.ws, Layout::Action::Set_width{c, 120.0});
  // The expected layout was computed from the state before the request. Comparing whole layouts
  // afterwards shows that a width of 50 has exactly the effect of asking for 120.
  ASSERT_TRUE(asked);
  EXPECT_TRUE(std::holds_alternative<msg::Ok>(layout(lo::Set_width{c, Layout::Custom{50.0}})));
  EXPECT_EQ(st.ws, asked->layout);
  // Expelling takes a panel out of a shared column, and c already has a column to itself.
  EXPECT_EQ(error_of(layout(lo::Expel{c})), "cannot expel panel right");
}

TEST_F(Desktop_req, AppearanceOverridesAndTheSystemTag) {
  Panel_ipc::AppearanceUpdate u;
  // The accent name appears twice on purpose. Only its later value survives and it ends up last,
  // so the three entries sent leave two overrides.
  u.colors = {{"accent", std::int32_t(0x112233ff)}, {"ink-primary", std::int32_t(0x445566ff)}, {"accent", std::int32_t(0x778899ff)}};
  u.sys_tag = "";
  ipc(req::Set_appearance{u});
  ASSERT_EQ(st.palette_overrides.size(), 2u);
  EXPECT_EQ(st.palette_overrides.back().second, std::int32_t(0x778899ff));
  EXPECT_EQ(kt::to_string(st.root_tag), "");
  auto a = std::get<msg::Appearance>(ipc(req::Get_appearance{})).appearance;
  // The update carries no font size, so this is the size the session already had.
  EXPECT_EQ(a.prose_px, 17);
}

TEST_F(Desktop_req, PanelStatsOfALocalPanel) {
  Viewer_id a = open("/tmp/a | ");
  mox_workspace::Canvas cv{1, 16, 16, 0, {mox_workspace::canvas::Text{0, 0, {}, 12, 0, "hello"},
                                         mox_workspace::canvas::Rect{0, 0, 1, 1, 0, 0, 0}}};
  // One output with a three-byte text and a canvas of two primitives gives the byte count below
  // something of each kind to add up.
  st.panes.at(a).outputs[0] = Panel_ipc::CellOutput{0, 1, {"abc"}, {cv}};
  auto s = std::get<msg::Panel_stats>(ipc(req::Get_panel_stats{})).stats;
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].host, "local");
  EXPECT_FALSE(s[0].is_remote);
  // A local panel has no remote address to report, so its endpoint is the session's own host name,
  // set in the fixture.
  EXPECT_EQ(s[0].endpoint, "box");
  EXPECT_EQ(s[0].canvas_count, 1);
  // Text counts its length plus 16, a canvas 128, and each primitive 48 plus the length of its
  // string: 19 + 128 + 53 + 48 = 248.
  EXPECT_EQ(s[0].output_bytes, (3 + 16) + 128 + (48 + 5) + 48);
}

}  // namespace
