// Session state, tag commands, errors panel and D2 pop-outs, driven directly on a session state
// whose window is the recording stand-in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mox_native/window_recorder.hpp"
#include "mox_session/session_commands.hpp"
#include "mox_session/session_ipc.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_session/session_state.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mox_workspace/kesti_text.hpp"

// The file's own namespace keeps its using-directives from the files compiled beside it.
namespace session_state_test {

namespace {

using namespace Session_state;
namespace kt = mox_workspace::Kesti_text;
namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;

// Drives session code by direct calls on one SessionState, with no frame loop and no socket
// between test and desktop. Fixture tests start with a new recording window, state and peer; run
// hands words to execute_cmd and ipc hands requests to handle_ipc_req. Both work on the same st,
// so a test can mix them and then read panes, status, focus or the calls the window recorded.
// Words raised through exec_hook come back into execute_cmd on that state too. The constructor
// sets window, layout and root tag first, because opening a panel builds on them. The tests at the
// end use no session and check marker files and font slot names.
struct Session : ::testing::Test {
  // Declared before st, so it is destroyed after it: st holds a pointer to this window's ops.
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  IpcPeer peer;
  Session() {
    st.ops = &win.ops();
    st.win = win.handle();
    // 832 is what strip_h_of gives for the 900 pixel high window, so the layout agrees with the
    // window above.
    st.ws = *Layout::create(1520.0, 832.0);
    st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
    // File names in commands are looked up from the root, so tests that need files of their own
    // point it at another directory.
    st.root = fs::temp_directory_path().string();
    // Unlike run, the hook passes on the word's origin, so a program's word stays a program's when
    // it gets here.
    st.exec_hook = [this](std::optional<Viewer_id> v, std::string_view w, Panel_ipc::WordOrigin o) {
      Session_commands::execute_cmd(st, v, w, std::nullopt, o);
    };
  }
  Viewer_id open(std::string tag, std::string body = "", std::string badge = "FILE",
                 PanelMode mode = PanelMode::Mono) {
    return spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, badge, PanelAccent::Neutral, mode, tag,
                       body, false)
        ->first;
  }
  // at throws for a panel that is no longer open, so tests of a closed panel ask st.panes.contains
  // instead.
  Pane& pane(Viewer_id v) { return st.panes.at(v); }
  void run(std::optional<Viewer_id> v, std::string_view word, std::optional<std::string_view> arg = std::nullopt) {
    Session_commands::execute_cmd(st, v, word, arg);
  }
  // The request skips encoding and the socket, and the reply is returned directly. All requests of
  // a test come from the same peer.
  Panel_ipc::PanelIpcMessage ipc(const Panel_ipc::PanelIpcRequest& r) { return Session_ipc::handle_ipc_req(st, peer, r); }
};

// The badge " live " does not tell what the panel holds, so base_badge and base_accent are worked
// out from the tag, while the badge keeps its blanks. For example /a/app.janet gives JANET in cyan
// under the unchanged " live ".
TEST_F(Session, LiveBadgeKeepsItsTextAndDerivesTheBaseFromTheTag) {
  struct Case {
    std::string tag;
    PanelMode mode;
    std::string base;
    PanelAccent accent;
  } cases[] = {{"/a/app.janet | ", PanelMode::Mono, "JANET", PanelAccent::Cyan},
               {"/a/notes.md | ", PanelMode::Prose, "NOTEBOOK", PanelAccent::Neutral},
               {"/a/x.txt | ", PanelMode::Mono, "FILE", PanelAccent::Neutral}};
  for (const auto& c : cases) {
    Pane& p = pane(open(c.tag, "", " live ", c.mode));
    EXPECT_EQ(p.badge, " live ");
    EXPECT_EQ(p.base_badge, c.base) << c.tag;
    EXPECT_EQ(p.base_accent, c.accent);
  }
  // The other way round: the badge is an ordinary one, and the +live word in the tag is what makes
  // the panel live.
  Pane& ed = pane(open("/a/b.txt +live | ", "", "EDITOR"));
  EXPECT_TRUE(ed.live);
  EXPECT_EQ(ed.live_rev, -1);
}

TEST_F(Session, ClosingTheLastPanelFocusesTheRootTagAndUnknownPanelsStillBroadcast) {
  Viewer_id a = open("a | ");
  close_panel_vid(st, a);
  EXPECT_TRUE(st.panes.empty());
  EXPECT_EQ(st.key_focus, KeyFocus(RootTag{}));
  close_panel_vid(st, 999);  // not open: no throw, focus stays valid
  EXPECT_EQ(st.key_focus, KeyFocus(RootTag{}));
  // The strip height has a floor. 900 gives 832, which is 68 less, but 100 would leave only 32
  // that way and gets 120 instead.
  EXPECT_EQ(strip_h_of(100), 120.0f);
  EXPECT_EQ(strip_h_of(900), 832.0f);
}

TEST_F(Session, DelAndQuitOverUnsavedChangesWarnFirstAndProceedOnTheSameWord) {
  Viewer_id clean = open("/tmp/clean | ");
  Viewer_id dirty = open("/tmp/dirty | ", "text");
  // Setting the dirty flag by hand stands for a user's edit; the text given at opening does not
  // count as one.
  kt::set_dirty(pane(dirty).body, true);

  run(clean, "Del");
  EXPECT_FALSE(st.panes.contains(clean));

  run(dirty, "Del");
  EXPECT_TRUE(st.panes.contains(dirty));
  // The warning names the panel, so the user can tell which changes would be lost.
  EXPECT_NE(st.status.find("/tmp/dirty"), std::string::npos) << st.status;
  run(dirty, "Undo");  // another word forgets the warning
  // Del has been forgotten, so this Close counts as a first request and only warns. The next Close
  // repeats it with nothing in between and goes through.
  run(dirty, "Close");
  EXPECT_TRUE(st.panes.contains(dirty));
  run(dirty, "Close");
  EXPECT_FALSE(st.panes.contains(dirty));

  // Consent given for the first panel does not carry over: with another unsaved panel open, Quit
  // has to warn once more.
  Viewer_id d2 = open("/tmp/other | ", "x");
  kt::set_dirty(pane(d2).body, true);
  run(std::nullopt, "Quit");
  EXPECT_TRUE(st.running);
  EXPECT_NE(st.status.find("/tmp/other"), std::string::npos);
  run(std::nullopt, "Quit");
  EXPECT_FALSE(st.running);
}

// This machine's jobs run in the desktop's own multiplexer and end with it: quitting says so first.
TEST_F(Session, QuitWhileThisMachinesJobsRunSaysTheyWillBeStopped) {
  auto handle = std::make_shared<Workspace_daemon::WorkspaceDaemonHandle>();
  handle->mux = Mux::create(fs::temp_directory_path().string(), true);
  st.daemon = handle;
  // exec puts sleep in the place of the shell, and 300 seconds keep the job running through all
  // the checks below.
  auto job = Mux::spawn(*handle->mux, Mux::Spawn_options{}, Mux::Background{}, ".", "exec sleep 300", "");
  ASSERT_TRUE(job) << job.error();

  run(std::nullopt, "Exit");
  EXPECT_TRUE(st.running);
  // Exit and Quit are one request here: the word was Exit, and the warning asks for Quit.
  EXPECT_EQ(st.status, "1 running job will be stopped · Quit again to stop it and quit");
  // The first warning covered one job. The unsaved panel adds something the user has not been
  // told, so the next Quit warns again, and the one after it, with nothing changed since, quits.
  Viewer_id dirty = open("/tmp/draft | ", "x");
  kt::set_dirty(pane(dirty).body, true);
  run(std::nullopt, "Quit");
  EXPECT_TRUE(st.running) << "what the warning covers changed: it is given again";
  EXPECT_NE(st.status.find("unsaved changes in /tmp/draft · 1 running job will be stopped"), std::string::npos) << st.status;
  run(std::nullopt, "Quit");
  EXPECT_FALSE(st.running);
  (void)Mux::signal_job(*handle->mux, job->summary.id, mox_sysmon::SysmonSignal::KILL);
  // The local handle still owns the multiplexer, so it goes away when the test body ends, before
  // the fixture's state does.
  st.daemon.reset();
}

TEST_F(Session, DelFromTheRootTagWithoutFocusDoesNothingAndFromAPanelClosesThatPanel) {
  Viewer_id a = open("a | ");
  Viewer_id b = open("b | ");
  // The panel the word came from is the one closed, although b was opened after it.
  run(a, "Del");
  EXPECT_FALSE(st.panes.contains(a));
  EXPECT_TRUE(st.panes.contains(b));
  close_panel_vid(st, b);
  // No panel is left for the word to mean, so it must do nothing rather than fail.
  run(std::nullopt, "Del");
  EXPECT_TRUE(st.panes.empty());
}

// Steps stop at -4 and 20. A plain number is a pixel size, counted from the 17px that prose has at
// delta 0, and can go below the step limit: 12 gives 12 - 17 = -5, while 40 would give 23 and is
// held at 20. An empty argument is one step up, as 3 to 4 shows.
TEST_F(Session, FontSizeWordsClampAtTheirOwnLimits) {
  struct Case {
    int start;
    std::string arg;
    int want;
  } cases[] = {{-4, "-", -4}, {-3, "dec", -4}, {0, "12", -5}, {0, "40", 20}, {20, "+", 20}, {3, "", 4}, {7, "reset", 0}};
  for (const auto& c : cases) {
    st.font_delta = c.start;
    Session_commands::apply_font_command(st, c.arg);
    EXPECT_EQ(st.font_delta, c.want) << c.arg;
  }
  // The status is what the last case left behind, so the reset case has to stay at the end of the
  // table.
  EXPECT_EQ(st.status, "font size reset → prose 17px · mono 14px");
}

TEST_F(Session, FontFileUnderTheRootWithASizeLoadsTheProseSlot) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("mox_font_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The content is no font, which does not matter: the recording window notes the load, and
  // font_load_succeeds decides whether it works.
  std::ofstream(dir / "Face.ttf") << "x";
  st.root = dir.string();
  Session_commands::apply_font_command(st, "Face.ttf 18");
  ASSERT_EQ(win.loaded_fonts.size(), 1u);
  EXPECT_EQ(win.loaded_fonts[0].first, Mox_native::FontSlot::SERIF);
  EXPECT_EQ(st.font_delta, 2);
  // The size shown is the 17px base plus the delta, 17 + 2 = 19, not the number typed.
  EXPECT_EQ(st.status, "loaded font → Face.ttf (19px)");

  win.font_load_succeeds = false;
  Session_commands::apply_font_command(st, "Missing.ttf");
  EXPECT_EQ(st.status, "Font: could not load `Missing.ttf`");
  // A failed load is reported twice: in the status, which the next command may replace, and in an
  // errors panel, which stays.
  auto errors = std::ranges::find_if(st.panes, [](const auto& kv) { return kv.second.badge == "ERRORS"; });
  ASSERT_NE(errors, st.panes.end());
  fs::remove_all(dir);
}

TEST_F(Session, ThemeWrapChordsAndLiveToggle) {
  run(std::nullopt, "Theme");
  EXPECT_EQ(st.theme, Theme::Light);
  // An unknown theme name is not refused: the light theme set just before changes to dark.
  run(std::nullopt, "Theme", "bogus");
  EXPECT_EQ(st.theme, Theme::Dark);
  run(std::nullopt, "Theme", "g10");
  EXPECT_EQ(st.status, "Hollin theme → light (g10 / White)");

  bool before = st.wrap_default;
  run(std::nullopt, "Wrap");
  EXPECT_EQ(st.wrap_default, !before);

  run(std::nullopt, "Chords", "on");
  EXPECT_TRUE(st.show_chord_hud);
  EXPECT_EQ(st.status, "Mouse chord legend HUD → ON");

  Viewer_id v = open("/x/n.md | ", "", "NOTEBOOK", PanelMode::Prose);
  // Going live covers the panel's badge with LIVE; turning it off has to bring back NOTEBOOK, so
  // the earlier kind must survive in between.
  run(v, "Live");
  EXPECT_TRUE(pane(v).live);
  EXPECT_EQ(pane(v).badge, "LIVE");
  run(v, "Live", "off");
  EXPECT_EQ(pane(v).badge, "NOTEBOOK");
}

// With no subscriber, a word the desktop does not handle has nowhere to go. Put only says so in
// the status, while New falls back to opening a blank panel itself.
TEST_F(Session, UnhandledWordsWithoutSubscriberSetStatusOrMakeABlankPanel) {
  run(std::nullopt, "Put");
  EXPECT_EQ(st.status, "no client subscribed for `Put`");
  run(std::nullopt, "New");
  ASSERT_EQ(st.panes.size(), 1u);
  EXPECT_EQ(kt::to_string(st.panes.begin()->second.tag), "panel-1.mox  Put  Del | ");
}

TEST_F(Session, SnarfCutPasteAndLook) {
  Viewer_id v = open("/t | ", "alpha beta alpha");
  kt::set_selection(pane(v).body, 0, 5);
  run(v, "Snarf");
  EXPECT_EQ(st.status, "snarf → 5 bytes");
  EXPECT_EQ(win.clipboard_text, "alpha");
  // Without an argument Look searches for the selected text, starting behind the selection: from 0
  // to 5 it moves to the second alpha, at 11 to 16.
  run(v, "Look");
  EXPECT_EQ(kt::selection_range(pane(v).body), (std::pair<std::int64_t, std::int64_t>{11, 16}));
  EXPECT_EQ(st.status, "Look → line 1");
  // A failed search must leave the selection where it was, at 11 to 16.
  run(v, "Look", "zzz");
  EXPECT_EQ(kt::selection_range(pane(v).body), (std::pair<std::int64_t, std::int64_t>{11, 16}));
  EXPECT_EQ(st.status, "Look: not found: zzz");
  // Slashes make the argument a regular expression. The match at 6 to 9 lies before the current
  // selection at 11, so the search has to wrap round to the start.
  run(v, "Look", "/b[e]t/");
  EXPECT_EQ(kt::selection_range(pane(v).body), (std::pair<std::int64_t, std::int64_t>{6, 9}));
  // An unclosed group is no valid expression: the error goes to the status, and the selection
  // stays.
  run(v, "Look", "/(/");
  EXPECT_TRUE(st.status.starts_with("Look: ")) << st.status;
  EXPECT_EQ(kt::selection_range(pane(v).body), (std::pair<std::int64_t, std::int64_t>{6, 9}));
  kt::set_selection(pane(v).body, 11, 16);
  run(v, "Cut");
  EXPECT_EQ(kt::to_string(pane(v).body), "alpha beta ");
}

TEST_F(Session, LookTakesAddresses) {
  Viewer_id v = open("/t | ", "one\ntwo\nthree\n");
  run(v, "Look", ":2");
  EXPECT_EQ(kt::selection_range(pane(v).body), (std::pair<std::int64_t, std::int64_t>{4, 8}));
  run(v, "Look", ":/zzz/");
  EXPECT_EQ(st.status, "Look: address not found: /zzz/");
  EXPECT_EQ(kt::selection_range(pane(v).body), (std::pair<std::int64_t, std::int64_t>{4, 8}));  // unchanged
}

TEST_F(Session, ErrorsPanelOpensOnceAndAppendsEntries) {
  // An entry is a header with two-digit times, the text with blanks trimmed at both ends, and an
  // empty line. Text of blanks alone becomes empty but keeps its line.
  EXPECT_EQ(error_entry(3, 4, 5, "Edit /x", "  boom \n"), "── [03:04:05 · Edit /x] ──\nboom\n\n");
  EXPECT_EQ(error_entry(0, 0, 0, "s", " \n\t"), "── [00:00:00 · s] ──\n\n\n");
  // Opened first so that there is a focus to lose: errors turning up must not take the keyboard
  // from the panel in use.
  Viewer_id keep = open("/k | ");
  append_local_error_panel(st, "Font", "one");
  append_local_error_panel(st, "Font", "two");
  std::vector<Viewer_id> errs;
  for (auto& [v, p] : st.panes)
    if (p.kind.kind == Srv_common::Badge_kind::Errors) errs.push_back(v);
  ASSERT_EQ(errs.size(), 1u);
  const std::string& body = kt::to_string(pane(errs[0]).body);
  EXPECT_NE(body.find("one"), std::string::npos);
  EXPECT_NE(body.find("two"), std::string::npos);
  EXPECT_EQ(kt::to_string(pane(errs[0]).tag), "+Errors  Ask  Clear  Del | ");
  EXPECT_EQ(Layout::focused_viewer(st.ws), keep);
}

TEST_F(Session, D2PopOutReturnsItsEditsIntoTheSourceBlock) {
  std::string src = "intro\n```d2\na -> b\n```\ntail\n";
  Viewer_id s = open("/docs/page.md | ", src, "NOTEBOOK", PanelMode::Prose);
  open_d2_popout_panel(st, s, 7);  // no cell 7: the nearest d2 block
  auto pop = std::ranges::find_if(st.panes, [](const auto& kv) { return kv.second.d2_link.has_value(); });
  ASSERT_NE(pop, st.panes.end());
  Viewer_id p = pop->first;
  EXPECT_EQ(kt::to_string(pane(p).tag), "+Diagram:page.md#1  Return  Del | ");
  // The fences are part of the pop-out's body, so on return the whole block can be replaced,
  // fences included.
  EXPECT_EQ(kt::to_string(pane(p).body), "```d2\na -> b\n```\n");

  // Unedited: the source stays as it was.
  run(p, "Return");
  EXPECT_FALSE(st.panes.contains(p));
  EXPECT_EQ(kt::to_string(pane(s).body), src);
  EXPECT_EQ(st.status, "Returned from maximized D2 diagram");

  // The first pop-out was closed by Return, so the search below can find only this one.
  open_d2_popout_panel(st, s, 1);
  p = std::ranges::find_if(st.panes, [](const auto& kv) { return kv.second.d2_link.has_value(); })->first;
  kt::set_string(pane(p).body, "```d2\nx -> y\n```\n", true);
  EXPECT_TRUE(return_d2_popout_panel(st, p));
  // Only the block has changed; the lines before and after it must come through as they were.
  EXPECT_EQ(kt::to_string(pane(s).body), "intro\n```d2\nx -> y\n```\ntail\n");
  // The source panel has no d2_link, so there is nothing to return, and the call says so with
  // false.
  EXPECT_FALSE(return_d2_popout_panel(st, s));
}

TEST_F(Session, IpcPanelRequestsFollowTheirRules) {
  Viewer_id v = open("/p | ", "old");
  auto id = static_cast<std::int64_t>(v);
  // Ids travel as signed numbers, so zero and negative ones can arrive. They get the same answer
  // as an unknown panel.
  EXPECT_EQ(ipc(req::Get_panel{0}), Panel_ipc::PanelIpcMessage(msg::Error{"unknown panel_id"}));
  EXPECT_EQ(ipc(req::Get_panel{-3}), Panel_ipc::PanelIpcMessage(msg::Error{"unknown panel_id"}));

  ipc(req::Set_busy{id, true});
  // Kept to show that a second busy request does not restart the time; the end of the busy state
  // also clears the note.
  double since = pane(v).busy_since;
  ipc(req::Set_busy_note{id, "running"});
  ipc(req::Set_busy{id, true});
  EXPECT_EQ(pane(v).busy_since, since);
  ipc(req::Set_busy{id, false});
  EXPECT_EQ(pane(v).busy_note, "");

  // Mark_saved carries the digest of the text that was saved. The body may have changed since, and
  // clearing the dirty mark is right only if the digest still matches it.
  std::string old_digest = Panel_ipc::body_digest("old");
  ipc(req::Set_body{id, "new", true, 0});
  ipc(req::Mark_saved{id, old_digest});
  EXPECT_TRUE(kt::dirty(pane(v).body));
  ipc(req::Mark_saved{id, Panel_ipc::body_digest("new")});
  EXPECT_FALSE(kt::dirty(pane(v).body));
  // An edit after a save: the digest of the body saved before no longer marks it, by a request or
  // by typing, and the new body's does.
  ipc(req::Set_body{id, "newer", true, 0});
  ipc(req::Mark_saved{id, Panel_ipc::body_digest("new")});
  EXPECT_TRUE(kt::dirty(pane(v).body));
  ipc(req::Mark_saved{id, Panel_ipc::body_digest("newer")});
  EXPECT_FALSE(kt::dirty(pane(v).body));
  // The last Set_body put the caret at 0, so the text typed goes in front and the body becomes
  // "!newer", whose digest is used below.
  kt::insert_text(pane(v).body, "!");
  ipc(req::Mark_saved{id, Panel_ipc::body_digest("newer")});
  EXPECT_TRUE(kt::dirty(pane(v).body));
  ipc(req::Mark_saved{id, Panel_ipc::body_digest("!newer")});
  EXPECT_FALSE(kt::dirty(pane(v).body));

  // Under cell 0 the canvas keeps its own id, 9. Under cell 5 it takes the cell's number as its
  // id, and the output line already stored there is kept.
  mox_workspace::Canvas c{9, 32, 32, 0, {}};
  ipc(req::Put_canvas{id, 0, c});
  EXPECT_EQ(pane(v).outputs.at(0).canvases.at(0).id, 9);
  ipc(req::Upsert_cell_output{id, 5, Panel_ipc::CellOutput{0, 1, {"line"}, {}}});
  ipc(req::Put_canvas{id, 5, c});
  EXPECT_EQ(pane(v).outputs.at(5).canvases.at(0).id, 5);
  EXPECT_EQ(pane(v).outputs.at(5).lines, std::vector<std::string>{"line"});

  // The live badge replaces only the badge shown; the base stays FILE, so the panel can go back to
  // it.
  ipc(req::Set_meta{id, " live ", PanelAccent::Cyan, PanelMode::Mono});
  EXPECT_EQ(pane(v).badge, " live ");
  EXPECT_EQ(pane(v).base_badge, "FILE");

  // An image must not end up in the snarf text, yet it can be read back from the clipboard with
  // its type.
  ipc(req::Set_clipboard{"image/png", "PNG"});
  EXPECT_EQ(st.snarf, "");
  EXPECT_EQ(ipc(req::Get_clipboard{}), Panel_ipc::PanelIpcMessage(msg::Clipboard{"image/png", "PNG"}));
  // An empty clipboard is an ordinary answer with empty type and data, not an error.
  win.clipboard_data = {};
  EXPECT_EQ(ipc(req::Get_clipboard{}), Panel_ipc::PanelIpcMessage(msg::Clipboard{"", ""}));

  // A word meant for a panel that is not there is dropped, never run without it.
  const auto theme = st.theme;
  EXPECT_EQ(ipc(req::Trigger_exec{424242, "Theme"}), Panel_ipc::PanelIpcMessage(msg::Error{"unknown panel_id"}));
  EXPECT_EQ(st.theme, theme);
  EXPECT_EQ(ipc(req::Trigger_exec{std::nullopt, "Theme"}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  EXPECT_EQ(st.theme, Theme::Light);

  EXPECT_TRUE(Session_ipc::is_readonly_ipc_req(req::Get_panel{id}));
  EXPECT_FALSE(Session_ipc::is_readonly_ipc_req(req::Open_panel{}));
}

TEST_F(Session, SetBodyThatExtendsKeepsAScrolledUpView) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line\n";
  Viewer_id v = open("/p | ", text);
  kt::set_scroll_line(pane(v).body, 10);
  ipc(req::Set_body{static_cast<std::int64_t>(v), text + "more\n", false, static_cast<std::int64_t>(text.size() + 5)});
  EXPECT_EQ(kt::scroll_line(pane(v).body), 10);
}

// A log, a job's output and +Errors follow their end in a box of any height, as a terminal does,
// until the reader scrolls up.
TEST_F(Session, AGrowingPanelShowsItsEndInABoxOfAnyHeight) {
  Session_layout::Measure m{&win.ops(), &win.handle()};
  const auto fs = Session_theme::compute_font_scale(0, [this](int px) { return win.ops().mono_cell_width(win.handle(), px); });
  Session_d2::View_table views;
  const int height = 10 * fs.mono_line_px + 8;  // ten lines, less than the fallback window
  auto lay_out = [&](Viewer_id v) { (void)Session_layout::compute_body_layout(m, fs, views, v, pane(v), 0, 0, 600, height); };
  auto end_shown = [&](Viewer_id v) {
    const auto& b = pane(v).body;
    return kt::scroll_line(b) + pane(v).view_rows >= kt::line_count(b);
  };

  std::string log;
  for (int i = 0; i < 100; ++i) log += "line " + std::to_string(i) + "\n";
  Viewer_id job = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "LOG", PanelAccent::Cyan, PanelMode::Mono,
                              "+Job:1 | ", log, true)->first;
  lay_out(job);
  EXPECT_TRUE(end_shown(job)) << "opened at line " << kt::scroll_line(pane(job).body);
  // Several rounds, because each append has to follow on from the position the one before it left.
  for (int round = 0; round < 3; ++round) {
    ipc(req::Append_body{static_cast<std::int64_t>(job), "more\nand more\nstill more\n", false});
    lay_out(job);
    EXPECT_TRUE(end_shown(job)) << "round " << round;
  }
  kt::set_scroll_line(pane(job).body, 10);
  ipc(req::Append_body{static_cast<std::int64_t>(job), "later\n", false});
  EXPECT_EQ(kt::scroll_line(pane(job).body), 10) << "a reader further up keeps their place";

  append_local_error_panel(st, "Run", "first");
  Viewer_id errors = 0;
  for (auto& [v, p] : st.panes)
    if (p.kind.kind == Srv_common::Badge_kind::Errors) errors = v;
  ASSERT_NE(errors, 0u);
  // In the form error_entry gives, an entry takes three lines, so the 13 entries make about 39,
  // well over the ten rows of the box. Laying out before each append means the panel has been
  // shown at this height when the next entry comes.
  for (int i = 0; i < 12; ++i) {
    lay_out(errors);
    append_local_error_panel(st, "Run", "entry " + std::to_string(i));
  }
  lay_out(errors);
  EXPECT_TRUE(end_shown(errors)) << kt::to_string(pane(errors).body);
}

TEST_F(Session, FocusingAPanelOutOfViewBringsItIntoView) {
  std::vector<Viewer_id> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(open("/p" + std::to_string(i) + " | "));
  const double before = st.ws.camera.target_x;
  // Worked out before the request, from the layout alone, as the position that focusing has to
  // give. The check below makes sure the camera is not there already, or the test would prove
  // nothing.
  const double wanted = Layout::center_camera_for_viewer(st.ws, ids.front()).target_x;
  ASSERT_NE(before, wanted) << "the first panel should be out of view once six are open";
  EXPECT_EQ(ipc(req::Focus_panel{static_cast<std::int64_t>(ids.front())}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  // The target is compared and not camera.x, since no tick runs here.
  EXPECT_EQ(st.ws.camera.target_x, wanted);
  EXPECT_EQ(Layout::focused_viewer(st.ws), ids.front());
}

TEST_F(Session, AgentAttachmentsAreImagesAndExistingFiles) {
  fs::path dir = fs::temp_directory_path() / ("mox_attach_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The capital extension checks that an image path is recognised whatever its case.
  std::ofstream(dir / "SHOT.PNG") << "x";
  std::ofstream(dir / "notes.rs") << "x";
  Viewer_id agent = open("+Agent | ", "", "AGENT");
  // The @ at the start of the tag makes the difference: the path of notes.rs is an attachment for
  // this panel but not for +Agent, which does accept the path of an image.
  Viewer_id at_agent = open("@+Agent | ", "", "AGENT");
  Viewer_id editor = open("/e | ");
  struct Case {
    std::string mime, data;
    Viewer_id panel;
    bool want;
  } cases[] = {
      {"image/png", "bytes", agent, true},
      {"image/png", "bytes", editor, false},
      {"text/plain", std::string(1024, 'a'), agent, false},
      {"text/plain", (dir / "SHOT.PNG").string(), agent, true},
      {"text/plain", (dir / "notes.rs").string(), agent, false},
      {"text/plain", (dir / "notes.rs").string(), at_agent, true},
      {"text/plain", "file:///anything", agent, true},
      {"", "", agent, false},
  };
  for (const auto& c : cases) {
    win.clipboard_data = {c.mime, c.data};
    EXPECT_EQ(clipboard_is_agent_attachment(st, pane(c.panel)), c.want) << c.mime << " " << c.data.substr(0, 40);
  }
  // Paste of an image into an agent panel becomes the agent's own word.
  win.clipboard_data = {"image/png", "bytes"};
  st.key_focus = BodyOf{agent};
  run(agent, "Paste");
  // With nobody subscribed, the status names the word that was sent, which shows that Paste was
  // turned into another one.
  EXPECT_EQ(st.status, "no client subscribed for `AgentPasteClipboard`");
  fs::remove_all(dir);
}

TEST_F(Session, ClosingAPanelWithAnAppTellsTheAppAndSilencesItsSound) {
  namespace Shm = Mox_native_core::Shm_chan;
  // Sound is cleared by the kind of panel, not by an open channel: TRACKER has none here and still
  // gets its one audio call, while FILE gets none.
  struct Case {
    std::string badge;
    bool attached;
    bool sound_cleared;
  } cases[] = {{"SHM CLIENT", true, true}, {"TRACKER", false, true}, {"FILE", false, false}};
  for (const auto& c : cases) {
    Viewer_id v = open("/tmp/x | ", "", c.badge);
    std::optional<Shm::Chan> app;
    if (c.attached) {
      // create gives the desktop's end and what is needed to open the other. The test opens that
      // as the app before the first end moves into the pane.
      auto made = Shm::create();
      ASSERT_TRUE(made);
      app = Shm::open(made->second);
      ASSERT_TRUE(app);
      pane(v).shm = std::move(made->first);
    }
    // Drops what was recorded while opening, so that only audio calls made by closing are counted.
    win.calls.clear();
    close_panel_vid(st, v);
    EXPECT_EQ(win.all<Mox_native::Rec_audio>().size(), c.sound_cleared ? 1u : 0u) << c.badge;
    if (!app) continue;
    // The app reads one close event and finds the channel closed behind it.
    auto ev = Shm::poll_input(*app);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, Mox_native_core::ShmInputEvent{shm_close_event});
    EXPECT_FALSE(Shm::poll_input(*app));
    // An app that never reads its input still learns of the close, from the result of its next
    // frame.
    EXPECT_EQ(Shm::publish_frame(*app, 1, 1, "x"), Shm::Publish_result::Closed);
  }
}

TEST(Session_markers, CleanupRemovesOnlyThisDesktopsMarker) {
  fs::path dir = fs::temp_directory_path() / ("mox_marker_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string path = (dir / ".mox_sock").string();
  // Blanks around the address are ignored, but another desktop's address keeps the file. The last
  // case would match once trimmed, yet a marker padded with 600 blanks is left alone.
  struct Case {
    std::string content;
    bool removed;
  } cases[] = {{"/run/a.sock\n", true}, {"  /run/a.sock \n\n", true}, {"/run/b.sock\n", false},
               {"/run/a.sock" + std::string(600, ' '), false}};
  for (const auto& c : cases) {
    // Opening for writing empties the file, so a marker left in place by the case before does not
    // affect this one.
    std::ofstream(path) << c.content;
    cleanup_marker(path, "/run/a.sock");
    EXPECT_EQ(!fs::exists(path), c.removed) << c.content.size();
  }
  write_marker(path, "/run/a.sock");
  struct stat s{};
  ASSERT_EQ(stat(path.c_str(), &s), 0);
  // Only the owner may read or write the marker.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "/run/a.sock\n");
  // A link planted at the marker path is replaced, never written through.
  fs::remove(path);
  fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, path);
  write_marker(path, "/run/a.sock");
  std::ifstream v(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(v)), {}), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  // Without a path there is nothing to write, and the call must simply return.
  write_marker(std::nullopt, "/x");
  fs::remove_all(dir);
}

// Blanks at the ends and letter case do not matter, but the underscore between family and style is
// part of the name. An unknown name gives nullopt rather than some default slot.
TEST(Session_fonts, SlotNamesIgnoreCaseAndBlanks) {
  EXPECT_EQ(parse_font_slot_name("  Mono_BoldItalic "), Mox_native::FontSlot::MONO_BOLD_ITALIC);
  EXPECT_EQ(parse_font_slot_name("serif"), Mox_native::FontSlot::SERIF);
  EXPECT_EQ(parse_font_slot_name("custom_3"), Mox_native::FontSlot::CUSTOM_3);
  EXPECT_EQ(parse_font_slot_name("heavy"), std::nullopt);
}

}  // namespace

}  // namespace session_state_test
