// What the click actions and panel frames of a drawn frame do to the session: canvas widget pulses,
// panel header right-clicks, and D2 pop-outs that follow their source. Each pass is the frame loop's:
// tick, draw when needed into the recording window, hand the records to the input handling, drain
// the queued events.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "mox_native/window_recorder.hpp"
#include "mox_session/session_commands.hpp"
#include "mox_session/session_input.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_run.hpp"
#include "mox_session/session_state.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

using namespace Session_state;
namespace kt = mox_workspace::Kesti_text;
namespace cv = mox_workspace::canvas;
using Mox_native::Mouse_down;
using Mox_native::Mouse_up;
using Mox_native::Rec_rect;

struct Frames : ::testing::Test {
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  Session_theme::Palette pal = Session_theme::dark_palette;
  Session_theme::FontScale fs{};

  Frames() {
    st.ops = &win.ops();
    st.win = win.handle();
    st.ws = *Layout::create(1520.0, 832.0);
    st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
    st.root = std::filesystem::temp_directory_path().string();
    st.exec_hook = [this](std::optional<Viewer_id> v, std::string_view w, Panel_ipc::WordOrigin o) {
      Session_commands::execute_cmd(st, v, w, std::nullopt, o);
    };
    fs = font_scale_of(st, 0);
  }
  Viewer_id open(std::string tag, std::string body, std::string badge = "FILE", PanelMode mode = PanelMode::Mono,
                 Panel_ipc::PanelPlace place = Panel_ipc::PanelPlace::Right) {
    return spawn_panel(st, place, Layout::Custom{500}, badge, PanelAccent::Neutral, mode, tag, body, false)->first;
  }
  Pane& pane(Viewer_id v) { return st.panes.at(v); }

  // One pass of the frame loop with a 50 ms frame time; true when it drew.
  bool pass(std::vector<Mox_native::WindowEvent> events = {}) {
    st.frame_no += 1;
    st.last_tick = now_s() - 1.0;
    st.ws.camera.x = st.ws.camera.target_x;  // no glide: panels stay where the test found them
    int busy = Session_run::tick_panels_and_animations(st, win.width);
    bool drawn = st.needs_redraw;
    win.calls.clear();
    if (drawn) Session_render::render_frame(st, win.width, win.height, fs, pal, busy);
    for (auto& e : events) win.events.push_back(std::move(e));
    Session_input::drain_events(st, win.width, win.height, fs, 1.0);
    return drawn;
  }
  const Session_render::VisiblePanel& shown(Viewer_id v) const {
    for (const auto& p : st.frame.visible_panels)
      if (p.id == v) return p;
    throw std::out_of_range("panel not shown");
  }
  std::vector<Viewer_id> column_of(Viewer_id v) const {
    for (const auto& t : st.ws.tracks)
      for (const auto& e : t.viewers)
        if (e.id == v) {
          std::vector<Viewer_id> ids;
          for (const auto& o : t.viewers) ids.push_back(o.id);
          return ids;
        }
    return {};
  }
};

// A panel app's frame: one button with its hit box, as the widget toolkit writes it.
mox_workspace::Canvas button_canvas(std::string command) {
  mox_workspace::Canvas c{1, 400, 120, 0x202020ff, {}};
  c.prims.push_back(cv::Hitbox{20, 20, 160, 40, mox_workspace::HitboxKind::Exec, std::move(command)});
  c.prims.push_back(cv::Ui_fx{"btn", "go", 20, 20, 160, 40, 0, 0, 0x303030ff, 0x404040ff, 0x505050ff,
                              mox_workspace::Colour(0xffffffffu), mox_workspace::Colour(0x4589ffffu), "Go"});
  return c;
}

TEST_F(Frames, ClickOnACanvasButtonPulsesItUntilThePulseHasDecayed) {
  Viewer_id app = open("+App | ", "", "APP");
  pane(app).shm_frame = button_canvas("Wrap");
  ASSERT_TRUE(pass());
  const auto* rec = st.frame.widget_anims.find(app, 0, "go");
  ASSERT_NE(rec, nullptr);
  const auto r = rec->rect;
  // The click sweep is the one box that starts at the button's corner, is as tall as it and narrower.
  auto sweeps = [&] {
    int n = 0;
    for (const auto& b : win.all<Rec_rect>())
      if (b.x == r.x && b.y == r.y && b.h == r.h && b.w < r.w) ++n;
    return n;
  };
  EXPECT_EQ(sweeps(), 0);
  const bool wrap_before = pane(app).wrap;

  const int cx = r.x + r.w / 2, cy = r.y + r.h / 2;
  pass({Mouse_down{cx, cy, 1, 1, 0}, Mouse_up{cx, cy, 1, 0, 0}});
  EXPECT_EQ(pane(app).wrap, !wrap_before);  // the box's command ran once
  EXPECT_EQ(st.key_focus, KeyFocus(BodyOf{app}));
  EXPECT_EQ(st.frame.widget_anims.find(app, 0, "go")->pulse, 1.0);

  // At 50 ms a frame the 165 ms pulse shows on three frames (on the fourth its eased value is below
  // what is drawn); the tick keeps drawing while it runs and stops once the pulse and hover are over.
  int shown = 0, drawn = 0;
  for (int i = 0; i < 12; ++i) {
    if (pass()) ++drawn;
    if (sweeps() == 1) ++shown;
  }
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(st.frame.widget_anims.find(app, 0, "go")->pulse, 0.0);
  EXPECT_LT(drawn, 12);
  EXPECT_FALSE(pass());
}

TEST_F(Frames, PulseReachesOnlyTheClickedPanelsWidgetsUnderThePoint) {
  Viewer_id a = open("+A | ", "", "APP");
  Viewer_id b = open("+B | ", "", "APP");
  pane(a).shm_frame = button_canvas("Nothing");
  pane(b).shm_frame = button_canvas("Nothing");
  pass();
  const auto ra = st.frame.widget_anims.find(a, 0, "go")->rect;
  struct Case {
    Viewer_id panel;
    int x, y;
    double a_pulse, b_pulse;
  };
  for (const Case& c : {Case{a, ra.x + 1, ra.y + 1, 1.0, 0.0}, Case{b, ra.x + 1, ra.y + 1, 0.0, 0.0},
                        Case{a, ra.x + ra.w, ra.y + 1, 0.0, 0.0}}) {
    for (Viewer_id v : {a, b}) st.frame.widget_anims.get(v, 0, "go", st.frame_no).pulse = 0.0;
    trigger_widget_click_pulse(st, c.panel, c.x, c.y);
    EXPECT_EQ(st.frame.widget_anims.find(a, 0, "go")->pulse, c.a_pulse) << c.x;
    EXPECT_EQ(st.frame.widget_anims.find(b, 0, "go")->pulse, c.b_pulse) << c.x;
  }
  // Two frames later the widget no longer counts as drawn.
  st.frame_no += 2;
  st.frame.widget_anims.get(a, 0, "go", st.frame_no - 2).pulse = 0.0;
  trigger_widget_click_pulse(st, a, ra.x + 1, ra.y + 1);
  EXPECT_EQ(st.frame.widget_anims.find(a, 0, "go")->pulse, 0.0);
}

TEST_F(Frames, HeaderRightClickMovesALonePanelOntoTheLeftColumn) {
  Viewer_id left = open("/w/left.txt | ", "l");
  Viewer_id lone = open("/w/lone.txt | ", "r");
  ASSERT_EQ(st.ws.tracks.size(), 2u);
  pass();
  const auto& p = shown(lone);
  // The marker square at the header's left end is a header box.
  const int hx = p.x + 10, hy = p.y + 8;
  pass({Mouse_down{hx, hy, 3, 4, 0}, Mouse_up{hx, hy, 3, 0, 0}});
  EXPECT_EQ(st.ws.tracks.size(), 1u);
  EXPECT_EQ(column_of(left), (std::vector<Viewer_id>{left, lone}));
  EXPECT_EQ(st.key_focus, KeyFocus(BodyOf{lone}));
}

TEST_F(Frames, StackingOntoTheLeftColumnTakesTheNearestColumnsLastPanel) {
  Viewer_id a = open("/w/a | ", "");
  Viewer_id b = open("/w/b | ", "");
  Viewer_id c = open("/w/c | ", "");
  ASSERT_TRUE(step_ws_ok(st, Layout::Action::Consume_left{c}));  // columns: [a] [b c]
  ASSERT_EQ(column_of(b), (std::vector<Viewer_id>{b, c}));
  struct Case {
    Viewer_id panel;
    std::string status;
    std::vector<Viewer_id> column;  // of the panel afterwards
  };
  // Consume cannot take c (its column holds two panels), so it goes below a; a has nothing left of it.
  for (const Case& k : {Case{c, "stacked panel into left column", {a, c}},
                        Case{a, "Consume: already in leftmost column", {a, c}}}) {
    Session_commands::execute_cmd(st, k.panel, "Consume", std::nullopt);
    EXPECT_EQ(st.status, k.status);
    EXPECT_EQ(column_of(k.panel), k.column);
  }
  EXPECT_EQ(Session_commands::stack_onto_left_column(st, a), std::nullopt);
  EXPECT_EQ(Session_commands::stack_onto_left_column(st, b), std::optional<bool>(true));
  EXPECT_EQ(column_of(b), (std::vector<Viewer_id>{a, c, b}));
}

TEST_F(Frames, PopOutFollowsItsSourceUntilItHoldsEditsOfItsOwn) {
  const std::string src = "intro\n```d2\na -> b\n```\ntail\n";
  Viewer_id s = open("/docs/page.md | ", src, "NOTEBOOK", PanelMode::Prose);
  open_d2_popout_panel(st, s, 1);
  auto it = std::ranges::find_if(st.panes, [](const auto& kv) { return kv.second.d2_link.has_value(); });
  ASSERT_NE(it, st.panes.end());
  const Viewer_id p = it->first;
  pass();
  (void)shown(p);
  EXPECT_EQ(kt::to_string(pane(p).body), "```d2\na -> b\n```\n");

  // The source's diagram is edited: the next frame shows the new diagram in the pop-out.
  std::string text = kt::to_string(pane(s).body);
  kt::set_selection(pane(s).body, int64_t(text.find("b\n```")), int64_t(text.find("b\n```")) + 1);
  kt::insert_text(pane(s).body, "c\nc -> d");
  const auto rev = pane(p).outputs_rev;
  pass();
  EXPECT_EQ(kt::to_string(pane(p).body), "```d2\na -> c\nc -> d\n```\n");
  EXPECT_FALSE(kt::dirty(pane(p).body));
  EXPECT_EQ(pane(p).outputs_rev, rev + 1);
  pass();
  EXPECT_EQ(pane(p).outputs_rev, rev + 1);  // nothing changed, nothing replaced

  // Edited in the pop-out: its edits stay, whatever the source does, and Return writes them back.
  kt::set_string(pane(p).body, "```d2\nx -> y\n```\n", true);
  kt::set_selection(pane(s).body, 0, 5);
  kt::insert_text(pane(s).body, "INTRO");
  pass();
  EXPECT_EQ(kt::to_string(pane(p).body), "```d2\nx -> y\n```\n");
  EXPECT_TRUE(return_d2_popout_panel(st, p));
  EXPECT_EQ(kt::to_string(pane(s).body), "INTRO\n```d2\nx -> y\n```\ntail\n");
}

TEST_F(Frames, PopOutKeepsItsDiagramWhenACodeCellIsAddedAboveIt) {
  Viewer_id s = open("/docs/page.md | ", "intro\n```d2\na -> b\n```\ntail\n", "NOTEBOOK", PanelMode::Prose);
  open_d2_popout_panel(st, s, 1);
  auto it = std::ranges::find_if(st.panes, [](const auto& kv) { return kv.second.d2_link.has_value(); });
  ASSERT_NE(it, st.panes.end());
  const Viewer_id p = it->first;
  pass();

  // A shell cell above the diagram takes over the diagram's cell number.
  kt::set_selection(pane(s).body, 0, 0);
  kt::insert_text(pane(s).body, "```sh\necho hi\n```\n");
  pass();
  EXPECT_EQ(kt::to_string(pane(p).body), "```d2\na -> b\n```\n");

  // Edits in the pop-out go back into the diagram, not into the shell cell.
  kt::set_string(pane(p).body, "```d2\nx -> y\n```\n", true);
  EXPECT_TRUE(return_d2_popout_panel(st, p));
  EXPECT_EQ(kt::to_string(pane(s).body), "```sh\necho hi\n```\nintro\n```d2\nx -> y\n```\ntail\n");
}

}  // namespace
