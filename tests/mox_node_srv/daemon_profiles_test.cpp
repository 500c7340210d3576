// Dump and Load: against a small scripted desktop that keeps panels and answers the daemon's
// panel calls (for the exact requests and status lines), and a round trip on a real
// `mox desktop --headless` with its daemon.
#include "reply_limit.hpp"
#include "mox_node_srv/daemon/daemon_profiles.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "child_start.hpp"
#include "desktop_wire.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

using namespace Daemon_profiles;
namespace Ipc = Mox_native_core::Ipc;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace fs = std::filesystem;
using Panel_ipc::PanelIpcMessage;
using Panel_ipc::PanelIpcRequest;
using Panel_ipc::PanelSnapshot;
using srv_test::eventually;
using srv_test::Temp_dir;
using srv_test::write_file;

using srv_test::slurp;

// A desktop reduced to its panel list: it opens, closes and lists panels, reports a layout of
// one column per Right and a row per Stack, and records every request.
struct Script_desktop {
  // Requests are answered on the wire's thread while the test body reads the same lists, so both
  // sides take this lock around `seen`, `panels` and `slots`.
  std::mutex lock;
  std::vector<PanelIpcRequest> seen;
  std::vector<PanelSnapshot> panels;
  // Filled by add() alone: opening or closing a panel through a request leaves it as it was. Tests
  // of Load therefore judge placement by the recorded requests, not by this list.
  std::vector<Panel_ipc::LayoutSlot> slots;
  bool answer_state = true;
  // The first panel gets id 100, the next 101 and so on, whether added by the test or opened by a
  // request. The tests rely on this and name ids outright.
  std::int64_t next_id = 100;
  // Last, so that its thread ends before the panels it reads go.
  Desktop_wire::Answering wire{[this](const PanelIpcRequest& q) { return answer(q); }};

  // A panel already on the desktop before the test's call.
  void add(PanelSnapshot s, std::int64_t col, std::int64_t row, double width = 500) {
    std::lock_guard lk(lock);
    s.panel_id = next_id++;
    // The last flag is true just for the first panel added, because `panels` is still empty then.
    // The slot must go in before the panel for that to hold.
    slots.push_back({s.panel_id, col, row, width, 400, false, panels.empty()});
    panels.push_back(std::move(s));
  }

  // Requests that are not matched here, such as Set_body or Focus_panel, get a plain Ok and change
  // nothing in the stored panels; their effect is checked through `seen`.
  PanelIpcMessage answer(const PanelIpcRequest& q) {
    std::lock_guard lk(lock);
    // Recorded before the reply is built, so a caller that has its answer can count on finding the
    // request in the list.
    seen.push_back(q);
    if (std::holds_alternative<req::List_panels>(q)) return msg::Panels{panels};
    if (std::holds_alternative<req::Get_desktop_state>(q)) {
      // Refusing the state makes Dump work from the panel list alone.
      if (!answer_state) return msg::Error{"no state"};
      // The fixed theme, font delta 3, tag and camera 42.5 are the values the dump tests expect to
      // find in the file.
      return msg::Desktop_state{{Panel_ipc::Theme::Light, 3, "sys tag", 42.5, slots}};
    }
    if (auto* o = std::get_if<req::Open_panel>(&q)) {
      // Place and width are not kept in the panel; they can be read from the recorded Open_panel.
      PanelSnapshot s{.panel_id = next_id++, .badge = o->badge, .accent = o->accent, .mode = o->mode, .tag = o->tag, .body = o->body};
      panels.push_back(s);
      return msg::Opened{s.panel_id};
    }
    // Closing an id that is not listed erases nothing and is still answered with Ok.
    if (auto* c = std::get_if<req::Close_panel>(&q)) std::erase_if(panels, [&](auto& p) { return p.panel_id == c->panel_id; });
    return msg::Ok{};
  }

  // Picks the recorded requests of one type, in the order they came. They are copied out, so the
  // test can look at them without the lock while more requests arrive.
  template <class T>
  std::vector<T> of() {
    std::lock_guard lk(lock);
    std::vector<T> out;
    for (auto& q : seen)
      if (auto* t = std::get_if<T>(&q)) out.push_back(*t);
    return out;
  }
  // Drops the requests but keeps panels and the id counter, so a later check cannot be met by an
  // earlier call's requests.
  void forget() {
    std::lock_guard lk(lock);
    seen.clear();
  }
  // Takes no lock itself: of() does, and locking this mutex twice on one thread is not allowed.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& s : of<req::Set_status>()) out.push_back(s.text);
    return out;
  }
};

// Members are destroyed in reverse order, so the core goes before the state and the scripted
// desktop it works on, and the environment is restored before the temporary directory is removed.
struct Profiles : testing::Test {
  Temp_dir t;
  srv_test::Env_guard env;
  Script_desktop desk;
  Daemon_core::DaemonState st;
  std::unique_ptr<Daemon_core::DaemonCore> core;
  std::vector<std::string> errors;

  void SetUp() override {
    // With MOX_PROFILES_DIR unset, the profiles directory follows from the settings path:
    // cfg/settings.cfg leads to cfg/profiles, which profile_path() relies on.
    env.set("MOX_PROFILES_DIR", std::nullopt).set("MOX_THEME", std::nullopt).set("HOME", t.path());
    // The state is filled in before the core is built on it.
    st.conn = desk.wire.daemon_end;
    st.root = t.path();
    st.settings_path = t / "cfg/settings.cfg";
    core = std::make_unique<Daemon_core::DaemonCore>(st);
    // Errors are gathered as "source: message", so a failed dump reads "Dump: Dump failed: ...",
    // with the word once from the source and once from the message.
    core->report_error_hook = [this](auto&, std::string_view source, auto&, std::string_view m) {
      errors.push_back(std::string(source) + ": " + std::string(m));
    };
  }
  std::string profile_path(const std::string& name) { return t / ("cfg/profiles/" + name + ".dump"); }
  // Each call builds a new DaemonProfiles. What has to last from one command to the next, such as
  // the last target or the waiting dumps, is therefore kept in the core.
  DaemonProfiles make(Profile_hooks h) { return DaemonProfiles(*core, std::move(h)); }
  DaemonProfiles make() { return make(default_hooks(*core)); }
  // Stands in for the daemon's event loop: it empties the internal queue on the test's thread and
  // runs the queued functions. Events of other kinds are taken off and dropped.
  void run_internal() {
    while (auto e = core->pop_int())
      if (auto* r = std::get_if<Daemon_core::InternalEvent::Run>(&*e)) r->fn();
  }
};

// The caret is set to 2 so that the dump test can see it carried into the file.
PanelSnapshot snap(std::string badge, std::string tag, std::string body, bool dirty = false,
                   Panel_ipc::PanelMode mode = Panel_ipc::PanelMode::Mono) {
  return PanelSnapshot{.badge = std::move(badge), .mode = mode, .tag = std::move(tag), .body = std::move(body), .dirty = dirty, .caret = 2};
}

TEST_F(Profiles, DumpKeepsOnlyTheTextsAFileCannotGiveBack) {
  write_file(t / "notes.txt", "on disk");
  struct Case {
    PanelSnapshot panel;
    std::int64_t col, row;
    bool body_included;
    std::string kind;
  };
  // notes.txt holds "on disk", so the clean panel with that text needs no copy, while the edited
  // one does. Untitled text, an error panel, a directory listing in a FILE panel, a missing file
  // and an agent conversation are kept even though clean. The atop, mux, game and dir kinds are
  // written without their text. The positions are out of order, to put the sorting to the test.
  const std::vector<Case> cases = {
      {snap("FILE", "notes.txt  Put", "on disk"), 1, 1, false, "editor"},
      {snap("FILE", "notes.txt  Put", "edited", true), 0, 0, true, "editor"},
      {snap("EDIT", "", "untitled text"), 0, 1, true, "editor"},
      {snap("ERRORS", "+Errors", "an error"), 1, 0, true, "editor"},
      {snap("FILE", "sub/  Get", "listing"), 2, 0, true, "editor"},
      {snap("FILE", "missing.txt", "gone"), 2, 1, true, "editor"},
      {snap("AI AGENT", "agent://x  Send", "conversation"), 3, 0, true, "agent"},
      {snap("ATOP", "+Atop | python", "table"), 3, 1, false, "atop"},
      {snap("MUX", "+Mux", "jobs"), 3, 2, false, "mux"},
      {snap("SHM 60FPS", "+Game", ""), 3, 3, false, "game"},
      {snap("TREE", "src/  Up  Get | Filter *.cpp", "tree", false, Panel_ipc::PanelMode::Dir), 4, 0, false, "dir"},
  };
  for (auto& c : cases) desk.add(c.panel, c.col, c.row);
  make().dump_desktop_profile("work");
  ASSERT_TRUE(errors.empty()) << errors.front();
  auto d = Workspace_cfg::Profile_dump::load("work", profile_path("work"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->theme, Panel_ipc::Theme::Light);
  EXPECT_EQ(d->font_delta, 3);
  EXPECT_EQ(d->sys_tag, "sys tag");
  EXPECT_EQ(d->camera_x, 42.5);
  ASSERT_EQ(d->panels.size(), cases.size());
  // Each neighbour must be strictly greater by column and then row, which also rules out two
  // panels at one position.
  for (std::size_t i = 1; i < d->panels.size(); ++i) {
    auto& a = d->panels[i - 1];
    auto& b = d->panels[i];
    EXPECT_TRUE(a.col < b.col || (a.col == b.col && a.row < b.row)) << "sorted by column, then row";
  }
  for (auto& c : cases) {
    // The dump is sorted and the table is not, so a case is matched by its position, not its
    // index.
    auto it = std::find_if(d->panels.begin(), d->panels.end(), [&](auto& p) { return p.col == c.col && p.row == c.row; });
    ASSERT_NE(it, d->panels.end());
    SCOPED_TRACE(c.panel.tag);
    EXPECT_EQ(it->body_included, c.body_included);
    EXPECT_EQ(it->body, c.body_included ? c.panel.body : "");
    EXPECT_EQ(Workspace_cfg::Profile_dump::kind_word(it->kind), c.kind);
    EXPECT_EQ(it->dirty, c.panel.dirty);
    EXPECT_EQ(it->caret, 2);
  }
  auto dir = std::find_if(d->panels.begin(), d->panels.end(), [](auto& p) { return p.col == 4; });
  // The directory and its filter are taken from the tag: "src/  Up  Get | Filter *.cpp" gives
  // "src/" and "*.cpp".
  EXPECT_EQ(dir->kind, Workspace_cfg::Profile_dump::DumpPanelKind(Workspace_cfg::Profile_dump::Kind::Dir{"src/", "*.cpp", {}}));
  EXPECT_EQ(desk.statuses().back(), std::format("Dump → work ({}, 11 panels)", profile_path("work")));
  EXPECT_EQ(core->active_profile, "work");

  // An empty target writes the last one given again.
  desk.forget();
  // A target of blanks counts as empty. The name comes from the core, since this DaemonProfiles is
  // a new one, and forget() ensures that the status seen is from this second dump.
  make().dump_desktop_profile("  ");
  EXPECT_EQ(desk.statuses().back(), std::format("Dump → work ({}, 11 panels)", profile_path("work")));
}

TEST_F(Profiles, DumpWithoutADesktopStateFallsBackToOneColumnPerPanel) {
  desk.answer_state = false;
  // The +Live word in the tag is the one sign in this snapshot that the panel is live.
  desk.add(snap("EDIT", "a  +Live", "x"), 0, 0);
  // Placed in column 0, row 1, but the dump expects column 1: without a state the slot is unknown,
  // and the index in the panel list becomes the column.
  desk.add(snap("EDIT", "b", "y"), 0, 1);
  // No target was given before, so the empty one falls back to the name "default".
  make().dump_desktop_profile("");
  auto d = Workspace_cfg::Profile_dump::load(std::nullopt, profile_path("default"));
  ASSERT_TRUE(d) << (errors.empty() ? d.error() : errors.front());
  ASSERT_EQ(d->panels.size(), 2u);
  EXPECT_EQ(d->panels[0].col, 0);
  EXPECT_TRUE(d->panels[0].live);
  EXPECT_TRUE(d->panels[0].focused);
  EXPECT_EQ(d->panels[1].col, 1);
  // Without slots the first panel is taken as the focused one, and sizes and theme come from
  // defaults: 680 by 780 and Dark, not the Light the desktop would have reported.
  EXPECT_FALSE(d->panels[1].focused);
  EXPECT_EQ(d->panels[1].width, 680.0);
  EXPECT_EQ(d->panels[1].height, 780.0);
  EXPECT_EQ(d->theme, Panel_ipc::Theme::Dark);
  EXPECT_EQ(desk.statuses().back(), std::format("Dump → default ({}, 2 panels)", profile_path("default")));
}

TEST_F(Profiles, DumpWaitsForAnOpenSettingsPanelAndTheExitWritesWhatStillWaits) {
  desk.add(snap("SETTINGS", "+Settings", "table"), 0, 0);
  make().dump_desktop_profile("later");
  EXPECT_FALSE(fs::exists(profile_path("later"))) << "written only after the settings panel's redraw";
  // The dump is parked in the core, and its name is listed apart from it. The active profile
  // changes at once, before any file exists.
  ASSERT_EQ(core->pending_dumps.size(), 1u);
  EXPECT_EQ(core->pending_profile_names, (std::vector<std::string>{"later"}));
  EXPECT_EQ(core->active_profile, "later");
  // The completion of the settings redraw sits in the internal queue; running it writes the file
  // and clears both lists.
  run_internal();
  EXPECT_TRUE(fs::exists(profile_path("later")));
  EXPECT_TRUE(core->pending_dumps.empty());
  EXPECT_TRUE(core->pending_profile_names.empty());
  EXPECT_EQ(desk.statuses().back(), std::format("Dump → later ({}, 1 panel)", profile_path("later")));

  // A daemon that stops before the redraw still writes the dumps, oldest first.
  make().dump_desktop_profile("a");
  // This dump waits like the other, so two are pending, but just one name is listed.
  make().dump_desktop_profile(t / "x/b.dump");
  ASSERT_EQ(core->pending_dumps.size(), 2u);
  EXPECT_EQ(core->pending_profile_names, (std::vector<std::string>{"a"})) << "names outside the profiles directory are not listed";
  // Writes directly, without running the queue, as a stopping daemon no longer gets to its queued
  // events.
  write_pending_dumps(*core);
  EXPECT_TRUE(fs::exists(profile_path("a")));
  EXPECT_TRUE(fs::exists(t / "x/b.dump"));
  run_internal();  // the completions find nothing left to write
  EXPECT_TRUE(errors.empty());
}

TEST_F(Profiles, DumpToAnExplicitPathWritesOnlyDumpFiles) {
  desk.add(snap("EDIT", "", "text"), 0, 0);
  // It has the dump ending but not the header of a dump. The header decides whether an existing
  // file may be replaced.
  write_file(t / "source.dump", "int main() {}\n");
  // Has exactly the name given as a target below; it must survive because the dump goes to
  // work.dump beside it.
  write_file(t / "notes/work", "precious\n");
  struct Case {
    std::string target;
    std::string written;  // empty: refused
  };
  // A target with a slash or the .dump ending is a path, taken from the root unless absolute, and
  // gets the ending if it lacks one. The order matters: the last case replaces the file the first
  // one wrote.
  const std::vector<Case> cases = {
      {"notes/work", t / "notes/work.dump"},
      {t / "abs/plan", t / "abs/plan.dump"},
      {"source.dump", ""},
      {"notes/work.dump", t / "notes/work.dump"},  // a dump is replaced
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Cleared for each target, so that the refusal is counted by itself.
    errors.clear();
    make().dump_desktop_profile(c.target);
    if (c.written.empty()) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "Dump: Dump failed: " + (t / "source.dump") + ": exists and is not a profile dump");
    } else {
      EXPECT_TRUE(errors.empty()) << errors.front();
      EXPECT_TRUE(Workspace_cfg::Profile_dump::is_headed_dump(slurp(c.written)));
    }
  }
  EXPECT_EQ(slurp(t / "source.dump"), "int main() {}\n");
  EXPECT_EQ(slurp(t / "notes/work"), "precious\n");
  // Load finds what Dump wrote under the same target.
  EXPECT_TRUE(make().load_desktop_profile({}, "notes/work"));
}

// Builds a panel as a dump would hold it. The text is marked as included only for a dirty panel; a
// clean one makes Load fetch the text from the file in its tag.
Workspace_cfg::Profile_dump::DumpPanel dpanel(std::int64_t col, std::int64_t row, std::string tag, std::string body,
                                               bool dirty = false, double width = 500) {
  Workspace_cfg::Profile_dump::DumpPanel p;
  p.col = col;
  p.row = row;
  p.width = width;
  p.badge = "EDIT";
  p.tag = std::move(tag);
  p.body = std::move(body);
  p.dirty = dirty;
  p.body_included = dirty;
  return p;
}

TEST_F(Profiles, LoadReopensPanelsInTheirColumnsAndRows) {
  write_file(t / "a.txt", "file text");
  // Takes id 100, so the panels Load opens get 101, 102 and 103. Load is expected to close this
  // one.
  desk.add(snap("EDIT", "old", "old"), 0, 0);
  Workspace_cfg::Profile_dump::ProfileDump prof;
  // The name inside the dump differs from the file name w-k and holds a quote, to show which of
  // the two the status prints and that the quote is escaped.
  prof.name = "w\"k";
  prof.theme = Panel_ipc::Theme::Light;
  prof.camera_x = 77;
  prof.sys_tag = "tag";
  prof.hosts = {{"y", "tcp://tok@y:9"}};
  prof.primary_host = "y";
  // A width of 50 is too narrow to be restored, so the column is expected at the default width.
  auto clean = dpanel(0, 0, "a.txt  Put", "", false, 50);
  // Beyond the end on purpose: "file text" has 9 characters, so the caret must come back as 9.
  clean.caret = 100;
  auto dirty = dpanel(0, 1, "b.txt", "unsaved", true);
  dirty.caret = 3;
  dirty.focused = true;
  auto mux = dpanel(1, 0, "+Mux", "");
  mux.host = "y";
  mux.kind = Workspace_cfg::Profile_dump::Kind::Mux{};
  prof.panels = {mux, dirty, clean};  // out of order on purpose
  ASSERT_TRUE(Workspace_cfg::Profile_dump::save(profile_path("w-k"), prof));
  // The settings already know y with its token; the tokenless dump must not replace it.
  Workspace_cfg::save(st.settings_path, Workspace_cfg::upsert_saved_host({}, "y", "tcp://tok@y:9"));

  bool done = false;
  ASSERT_TRUE(make().load_desktop_profile([&] { done = true; }, "w-k"));
  EXPECT_TRUE(done) << "nothing asynchronous: the completion runs before the call returns";
  // After sorting, the clean panel at 0,0 opens a column, the dirty one at 0,1 stacks below it,
  // and the mux at 1,0 opens the next column.
  auto opens = desk.of<req::Open_panel>();
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0].place, Panel_ipc::PanelPlace::Right);
  EXPECT_EQ(opens[0].width, Panel_ipc::TrackWidth(mox_workspace::Layout::Half{})) << "50 px opens at the default width";
  EXPECT_EQ(opens[0].body, "file text");
  EXPECT_EQ(opens[1].place, Panel_ipc::PanelPlace::Stack);
  EXPECT_EQ(opens[1].width, Panel_ipc::TrackWidth(mox_workspace::Layout::Custom{500}));
  EXPECT_EQ(opens[2].place, Panel_ipc::PanelPlace::Right);
  EXPECT_EQ(opens[2].body, "Host @y is currently offline.\n");
  auto bodies = desk.of<req::Set_body>();
  // Two for three panels: the one on the offline host already got its notice as the body of
  // Open_panel.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], (req::Set_body{101, "file text", false, 9})) << "the caret is kept inside the text";
  EXPECT_EQ(bodies[1], (req::Set_body{102, "unsaved", true, 3}));
  auto focus = desk.of<req::Focus_panel>();
  ASSERT_EQ(focus.size(), 2u);
  EXPECT_EQ(focus[0].panel_id, 102) << "the new column starts right of the last panel opened";
  EXPECT_EQ(focus[1].panel_id, 102) << "then the panel the dump marked focused";
  EXPECT_EQ(desk.of<req::Close_panel>(), (std::vector<req::Close_panel>{{100}}));
  auto restores = desk.of<req::Restore_desktop>();
  // The desktop settings are sent twice, and only the second request carries the saved camera of
  // 77; the first sends 0.
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(restores[0], (req::Restore_desktop{true, Panel_ipc::Theme::Light, 0, "tag", 0.0}));
  EXPECT_EQ(restores[1], (req::Restore_desktop{false, Panel_ipc::Theme::Light, 0, "tag", 77.0}));
  EXPECT_EQ(desk.statuses().back(), "Load → profile \"w\\\"k\" (3 panels · offline: @y)");
  EXPECT_EQ(core->primary_alias, "local") << "the saved primary host is not connected";
  // The target as typed is remembered, not the name stored in the dump, so that an empty target
  // later finds the same file.
  EXPECT_EQ(core->last_profile_target, "w-k");
  EXPECT_EQ(st.theme.load(), Panel_ipc::Theme::Light);
  // Read again from the settings file, which shows that Load also saved the theme there and left
  // the host's token in place.
  auto saved = core->load_settings();
  ASSERT_EQ(saved.saved_hosts.size(), 1u);
  EXPECT_EQ(saved.saved_hosts[0].endpoint, "tcp://tok@y:9");
  EXPECT_EQ(saved.theme, Panel_ipc::Theme::Light);
}

TEST_F(Profiles, LoadCountsPanelsAndReportsWhatItCannotRead) {
  struct Case {
    std::size_t panels;
    std::string status;
  };
  // Zero and one cover both forms of the word: "0 panels" but "1 panel".
  for (auto& c : std::vector<Case>{{0, "Load → profile \"p\" (0 panels)"}, {1, "Load → profile \"p\" (1 panel)"}}) {
    Workspace_cfg::Profile_dump::ProfileDump prof;
    prof.name = "p";
    prof.sys_tag = "s";
    for (std::size_t i = 0; i < c.panels; ++i) prof.panels.push_back(dpanel(0, 0, "", "x", true));
    ASSERT_TRUE(Workspace_cfg::Profile_dump::save(profile_path("p"), prof));
    ASSERT_TRUE(make().load_desktop_profile({}, "p"));
    EXPECT_EQ(desk.statuses().back(), c.status);
  }
  bool ran = false;
  // A load that cannot start returns false and never runs its completion, so a caller must not
  // wait for it in that case.
  EXPECT_FALSE(make().load_desktop_profile([&] { ran = true; }, "nope"));
  EXPECT_FALSE(ran);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Load: Load error: profile dump not found: " + profile_path("nope"));
}

TEST_F(Profiles, LoadEndsWhenItsScriptCallsHaveReturned) {
  Workspace_cfg::Profile_dump::ProfileDump prof;
  prof.name = "d";
  auto tree = dpanel(0, 0, "", "");
  tree.badge = "TREE";
  tree.kind = Workspace_cfg::Profile_dump::Kind::Dir{"src/../..", "*.c", {"a", "b"}};
  tree.caret = 4;
  auto settings = dpanel(1, 0, "", "");
  settings.kind = Workspace_cfg::Profile_dump::Kind::Settings{};
  prof.panels = {tree, settings};
  ASSERT_TRUE(Workspace_cfg::Profile_dump::save(profile_path("d"), prof));

  // Keeps each script call with its completion, so the test decides when a script has returned.
  struct Call {
    std::string vm, script, hook;
    std::vector<std::string> args;
    Done done;
  };
  std::vector<Call> calls;
  std::vector<std::pair<std::int64_t, Dir_view>> mirrors;
  // Only the script call and the directory mirror are replaced; the other hooks stay as the daemon
  // has them.
  auto hooks = default_hooks(*core);
  hooks.call_sys_vm = [&](std::string vm, std::string script, std::string hook, std::vector<std::string> args, Done d) {
    calls.push_back({vm, script, hook, args, d});
  };
  hooks.set_dir_mirror = [&](std::int64_t id, Dir_view v) { mirrors.emplace_back(id, v); };
  bool done = false;
  auto profiles = make(hooks);
  ASSERT_TRUE(profiles.load_desktop_profile([&] { done = true; }, "d"));
  EXPECT_FALSE(done);
  EXPECT_EQ(desk.statuses().back(), "loading profile \"d\"...");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].vm, "__dir_local");
  EXPECT_EQ(calls[0].hook, "restore-panel");
  // The panel id comes first, then host, directory, filter, the list joined with a newline, and
  // the caret as text. The script gets the directory as it was saved, while the mirror gets a
  // resolved root: "src/../.." would be "..", and is held at ".".
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"100", "local", "src/../..", "*.c", "a\nb", "4"}));
  ASSERT_EQ(mirrors.size(), 1u);
  EXPECT_EQ(mirrors[0].second.root, ".") << "the root never climbs above its start";
  EXPECT_EQ(calls[1].vm, "__settings");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"0", "101"}));
  auto opens = desk.of<req::Open_panel>();
  ASSERT_EQ(opens.size(), 2u);
  // The dump held no tags, so Load builds them from the kind: directory, commands and filter here,
  // the default settings tag for the other.
  EXPECT_EQ(opens[0].tag, "src/../../  Up  Get  New  Del | Filter *.c");
  EXPECT_EQ(opens[1].tag, settings_default_tag);
  EXPECT_EQ(opens[1].accent, Panel_ipc::PanelAccent::Cyan);
  // One of two calls is back, so the load is still open. The final status and the completion wait
  // for the last one.
  calls[0].done();
  EXPECT_FALSE(done);
  calls[1].done();
  EXPECT_TRUE(done);
  EXPECT_EQ(desk.statuses().back(), "Load → profile \"d\" (2 panels)");
}

// A connected node as far as Load and Dump see it; its files come through the read hook.
struct Link : Daemon_types::Node_link {
  // The full endpoint, token included, as a live connection would report it.
  std::string ep;
  explicit Link(std::string e) : ep(std::move(e)) {}
  std::string endpoint() const override { return ep; }
  bool connected() const override { return true; }
  std::int64_t conn_gen() const override { return 1; }
  std::string announced_root() const override { return "/srv"; }
};

TEST_F(Profiles, RemoteHostsReconnectOnceAndTheirFilesArriveLater) {
  core->mount_remote_host(nullptr, "box", "/srv", false, std::make_shared<Link>("tcp://secret@box:1"));
  desk.add(snap("EDIT", "@box:/srv/r.txt  Put", "clean remote"), 0, 0);
  make().dump_desktop_profile("remote");
  auto text = slurp(profile_path("remote"));
  EXPECT_NE(text.find("host=box\ttcp://box:1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << "the bearer token stays in the settings file";
  auto d = Workspace_cfg::Profile_dump::decode(std::nullopt, text);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->panels.size(), 1u);
  EXPECT_TRUE(d->panels[0].body_included) << "a remote panel keeps its text even when clean";

  // The profile names box again (already connected, under another alias too) and a new host.
  auto prof = *d;
  prof.name = "remote";
  prof.hosts = {{"box", "tcp://box:1"}, {"other-alias", "tcp://box:1"}, {"fresh", "tcp://fresh:2"}};
  // With the text taken out, Load has to get it through the read hook.
  prof.panels[0].body_included = false;
  prof.panels[0].body.clear();
  prof.panels[0].host = "fresh";
  prof.panels[0].tag = "@fresh:/srv/r.txt  Put";
  prof.panels[0].caret = 3;
  ASSERT_TRUE(Workspace_cfg::Profile_dump::save(profile_path("remote"), prof));
  std::vector<std::string> dialled;
  auto hooks = default_hooks(*core);
  hooks.connect_endpoint = [&](const std::string& ep) -> std::expected<std::shared_ptr<Daemon_types::Node_link>, std::string> {
    dialled.push_back(ep);
    return std::make_shared<Link>(ep);
  };
  // Answers for one host and path only, so a read sent to the wrong host would not produce the
  // expected text.
  hooks.read_regular_file = [](const Host_ptr& ctx, const std::string& path) -> std::optional<std::string> {
    if (ctx->alias == "fresh" && path == "/srv/r.txt") return "remote text";
    return std::nullopt;
  };
  // The settings keep the token; Load dials with it, and the host's root text shows none.
  Workspace_cfg::save(st.settings_path, Workspace_cfg::upsert_saved_host({}, "fresh", "tcp://tok@fresh:2"));
  desk.forget();
  bool done = false;
  ASSERT_TRUE(make(hooks).load_desktop_profile([&] { done = true; }, "remote"));
  EXPECT_EQ(dialled, (std::vector<std::string>{"tcp://tok@fresh:2"}));
  ASSERT_TRUE(core->hosts.contains("fresh"));
  EXPECT_EQ(core->hosts.at("fresh")->root, "tcp://fresh:2");
  EXPECT_EQ(desk.statuses().back(), "loading profile \"remote\"...");
  // The text arrives as a queued event, so the queue has to be run on each try; waiting alone
  // would never finish the load.
  ASSERT_TRUE(eventually([&] {
    run_internal();
    return done;
  }));
  auto bodies = desk.of<req::Set_body>();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.back().body, "remote text");
  // Text read from the file counts as unmodified, and the saved caret is applied along with it.
  EXPECT_FALSE(bodies.back().dirty);
  EXPECT_EQ(bodies.back().cursor, 3);
  EXPECT_EQ(desk.statuses().back(), "Load → profile \"remote\" (1 panel)");
}

// The whole road on a real desktop: panels opened by a user, Dump, everything closed, Load.
TEST(ProfilesOnARealDesktop, DumpCloseAndLoadGiveTheSamePanels) {
  const fs::path mox = MOX_BINARY_DIR + "/bin/mox";
  if (!fs::exists(mox)) GTEST_SKIP() << "mox is not built";
  Temp_dir t;
  const fs::path root = t.path();
  fs::create_directories(root / "home");
  write_file(root / "notes.txt", "saved text\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
    ::setenv("MOX_NO_WORKSPACE_DAEMON", "1", 1);  // this test attaches its own daemon
    ::unsetenv("MOX_SOCK");
    ::execl(mox.c_str(), "mox", "desktop", "--headless", "--root", root.c_str(), nullptr);
    ::_exit(127);
  }
  // Ends the desktop on each way out of the test, including a failed ASSERT, which returns early.
  // It is declared after the temporary directory, so the process is gone before its root is
  // removed.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } reap{pid};
  // The desktop writes its address into .mox_sock, so the file's presence is the sign that it can
  // be reached.
  ASSERT_EQ(Child_start::wait_ready(pid, [&] { return fs::exists(root / ".mox_sock"); }), "")
      << "the desktop did not start";
  std::string addr;
  std::getline(std::ifstream(root / ".mox_sock"), addr);

  srv_test::Env_guard env;
  // Set after the fork: it is meant for the daemon running in this process, not for the desktop.
  env.set("MOX_PROFILES_DIR", (root / "profiles").string());
  // Atomic because the daemon's handler counts while the test polls.
  std::atomic<int> handled{0};
  auto comp = Workspace_daemon::default_components();
  // Replaces the daemon's own event handling with just the two commands under test. Without a
  // space in the command, the argument comes from the event's own field.
  comp.handle_event = [&](Daemon_core::DaemonCore& core, const PanelIpcMessage& m) {
    auto* e = std::get_if<msg::Exec_event>(&m);
    if (!e) return;
    // The desktop hands over the whole word with its argument: "Dump round".
    auto sp = e->cmd.find(' ');
    auto word = e->cmd.substr(0, sp);
    auto arg = sp == std::string::npos ? e->arg : e->cmd.substr(sp + 1);
    DaemonProfiles p(core, default_hooks(core));
    if (word == "Dump") {
      p.dump_desktop_profile(arg);
      ++handled;
    } else if (word == "Load") {
      // Counted in the completion, not after the call, because panel texts may still be on their
      // way when the call returns.
      p.load_desktop_profile([&] { ++handled; }, arg);
    }
  };
  auto h = Workspace_daemon::start_workspace_daemon(
      {.settings_path = (root / "settings.cfg").string(), .ui_addr = addr, .root = root.string(), .components = comp});
  ASSERT_TRUE(eventually([&] { return Workspace_daemon::is_daemon_seeded(*h); }, srv_test::start_limit));

  // A second connection beside the daemon's, playing the user.
  auto user = Ipc::connect(addr);
  ASSERT_TRUE(user);
  // A call without a reply fails the test and yields an Error message, so the result can still be
  // inspected.
  auto call = [&](const PanelIpcRequest& q) {
    auto r = Panel_ipc::call_sync(*user, q, Test_waits::reply_limit_ms);
    EXPECT_TRUE(r);
    return r ? *r : PanelIpcMessage{msg::Error{"no reply"}};
  };
  auto open = [&](Panel_ipc::PanelPlace place, std::string tag, std::string body) {
    auto r = call(req::Open_panel{place, mox_workspace::Layout::Custom{600}, "EDIT", Panel_ipc::PanelAccent::Cyan,
                                  Panel_ipc::PanelMode::Mono, tag, body, false});
    auto* o = std::get_if<msg::Opened>(&r);
    return o ? o->panel_id : -1;
  };
  open(Panel_ipc::PanelPlace::Right, "notes.txt  Put", "saved text\n");
  auto scratch = open(Panel_ipc::PanelPlace::Stack, "", "scratch words");
  open(Panel_ipc::PanelPlace::Right, "notes.txt  Put", "saved text\n");
  // A live panel comes back live, on its own file.
  auto opened_live = call(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Custom{600}, "FILE",
                                          Panel_ipc::PanelAccent::Neutral, Panel_ipc::PanelMode::Mono, "notes.txt  Put",
                                          "saved text\n", false});
  ASSERT_TRUE(std::holds_alternative<msg::Opened>(opened_live));
  call(req::Trigger_exec{std::get<msg::Opened>(opened_live).panel_id, "Live"});
  // Makes this the one dirty panel, whose text has no file and can come back only from the dump.
  call(req::Set_body{scratch, "scratch words, edited", true, 5});
  auto before_panels = std::get<msg::Panels>(call(req::List_panels{})).panels;
  auto before_state = std::get<msg::Desktop_state>(call(req::Get_desktop_state{})).state;
  ASSERT_EQ(before_panels.size(), 4u);
  ASSERT_EQ(before_panels[3].badge, "LIVE");

  call(req::Trigger_exec{std::nullopt, "Dump round"});
  ASSERT_TRUE(eventually([&] { return handled.load() == 1; }));
  ASSERT_TRUE(fs::exists(root / "profiles/round.dump"));
  auto text = slurp(root / "profiles/round.dump");
  EXPECT_NE(text.find("scratch words, edited"), std::string::npos);
  EXPECT_EQ(text.find("saved text"), std::string::npos) << "clean file panels are read back from their files";

  for (auto& p : before_panels) call(req::Close_panel{p.panel_id});
  // Changed between Dump and Load, so the new text in a panel proves that it was read from the
  // file and not from the dump.
  write_file(root / "notes.txt", "changed on disk\n");
  call(req::Trigger_exec{std::nullopt, "Load round"});
  ASSERT_TRUE(eventually([&] { return handled.load() == 2; }));

  auto after_panels = std::get<msg::Panels>(call(req::List_panels{})).panels;
  auto after_state = std::get<msg::Desktop_state>(call(req::Get_desktop_state{})).state;
  ASSERT_EQ(after_panels.size(), 4u);
  ASSERT_EQ(after_state.slots.size(), 4u);
  // Finds a position by panel id, since reopened panels have new ids. An id without a slot gives
  // -1, -1.
  auto slot_of = [](const Panel_ipc::DesktopState& s, std::int64_t id) {
    for (auto& sl : s.slots)
      if (sl.panel_id == id) return std::pair{sl.col, sl.row};
    return std::pair<std::int64_t, std::int64_t>{-1, -1};
  };
  for (std::size_t i = 0; i < 4; ++i) {
    auto& b = before_panels[i];
    auto& a = after_panels[i];
    SCOPED_TRACE(b.tag);
    EXPECT_EQ(a.tag, b.tag);
    EXPECT_EQ(a.badge, b.badge);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.dirty, b.dirty);
    // Only the edited scratch panel keeps its old text; the three panels on notes.txt show the new
    // contents.
    EXPECT_EQ(a.body, b.dirty ? b.body : std::string("changed on disk\n"));
    EXPECT_EQ(slot_of(after_state, a.panel_id), slot_of(before_state, b.panel_id));
  }
  // Stopped while the desktop still runs and before `handled`, which the handler refers to, goes
  // out of scope.
  Workspace_daemon::stop_workspace_daemon(*h);
}

}  // namespace
