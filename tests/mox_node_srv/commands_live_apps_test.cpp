// Live Janet apps on real local Janet sessions, driven through the action library against a
// scripted desktop: the app table, reloads that keep state, reload reports, hooks, ticks, the
// disk watch and what closing a panel stops. A remote host exists only as a context whose node
// calls fail, as they do in this build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "mox_node_srv/commands/app_hooks.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "scripted_desktop.hpp"
#include "srv_common_fixture.hpp"

namespace {

using namespace Daemon_apps;
namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
using Panel_ipc::PanelSnapshot;
using srv_test::eventually;

// A key is built segment by segment: "." and empty segments vanish, ".." drops the segment before
// it, and at the root there is nothing left to drop. So "a/../../b.janet" goes a, empty, still
// empty, b.janet. Backslashes count as separators, a leading "/" is lost, and a path with no
// segments left becomes ".".
TEST(LiveAppsText, AppKeysAreClampedRelativePaths) {
  struct Case {
    std::string_view path, key;
  } cases[] = {
      {"app.janet", "app.janet"},        {"./a//b/./c.janet", "a/b/c.janet"}, {"a\\b\\c.janet", "a/b/c.janet"},
      {"../../x.janet", "x.janet"},      {"a/../../b.janet", "b.janet"},      {"/srv/app.janet", "srv/app.janet"},
      {"", "."},                         {"./..", "."},
  };
  for (auto& c : cases) EXPECT_EQ(app_key_of(c.path), c.key) << c.path;
}

// The first line of a reply is taken as META only when it starts with the marker and ends in a
// line feed; it is then cut off and the rest returned. Its first field is the mask, decimal or hex
// (0x18 gives 24), and one that does not parse gives 0. The later fields are titles, with empty
// ones skipped. Otherwise the reply comes back whole and the app is untouched.
TEST(LiveAppsText, RemoteMetaLinesSetMaskAndTitles) {
  struct Case {
    std::string_view reply;
    int mask;
    std::vector<std::string> titles;
    std::string_view rest;
    bool touched;
  } cases[] = {
      {"@META\t10\tClock\t\tNotes\n@STDOUT\nhi", 10, {"Clock", "Notes"}, "@STDOUT\nhi", true},
      {"@META\tx1\tClock\nvalue", 0, {"Clock"}, "value", true},
      {"@META\t0x18\n", 24, {}, "", true},
      {"@META\t3\tClock", 7, {"Old"}, "@META\t3\tClock", false},  // no line feed: not a META line
      {"plain\n@META\t3\n", 7, {"Old"}, "plain\n@META\t3\n", false},
  };
  for (auto& c : cases) {
    // Starting from a non-empty title list and a non-zero mask separates "left alone" from
    // "overwritten": the 0x18 row has to clear "Old", while the row without a line feed has to
    // keep both it and 7.
    RemoteJanetApp app{.managed_titles = {"Old"}, .hook_mask = 7};
    EXPECT_EQ(parse_remote_vm_meta(app, c.reply), c.rest) << c.reply;
    EXPECT_EQ(app.hook_mask, c.mask) << c.reply;
    EXPECT_EQ(app.managed_titles, c.touched ? c.titles : std::vector<std::string>{"Old"}) << c.reply;
  }
  EXPECT_EQ(digest_of_str("abc").size(), 64u);
  EXPECT_NE(digest_of_str("abc"), digest_of_str("abd"));
}

// A counter whose hooks print what they see, so that the status line shows the live state.
constexpr std::string_view counter_v1 = R"((mox/defstate st @{:n 0 :ticks 0})
(defn on-exec [word rest sel] (++ (st :n)) (print "n=" (st :n) " " word))
(defn on-tick [s] (++ (st :ticks)))
(defn ticks [] (print "ticks=" (st :ticks)))
)";
// The initial :n differs from v1's on purpose of the check: after one v1 count, kept state gives
// "v2 n=2" on the next word, while state built anew from this source would give "v2 n=101".
constexpr std::string_view counter_v2 = R"((mox/defstate st @{:n 100 :ticks 0})
(defn on-exec [word rest sel] (++ (st :n)) (print "v2 n=" (st :n)))
(defn on-tick [s] (++ (st :ticks)))
)";

// Holds a real daemon core and app table wired to the scripted desktop. No loop runs the core
// here, so work that is queued back to it takes effect only when a test pumps, on the test's own
// thread.
struct Live_fixture : testing::Test {
  // The process id keeps test processes running side by side out of each other's directory. Tests
  // within one process share the path, so TearDown has to remove it.
  fs::path root = fs::temp_directory_path() / ("mox-live-apps-" + std::to_string(::getpid()));
  Scripted::Scripted_desktop desk;
  Mux::State_ptr mux;
  Daemon_core::DaemonState st;
  std::optional<Daemon_core::DaemonCore> core;
  std::optional<DaemonApps> apps;

  // The order matters: the core is built from a filled-in state, and the app table from that state
  // and the core. st.mux is a plain pointer, so the mux member has to keep the object alive for as
  // long as they run.
  void SetUp() override {
    fs::create_directories(root);
    mux = Mux::create(root.string(), true);
    st.conn = desk.wire.daemon_end;
    st.root = root.string();
    st.mux = mux.get();
    core.emplace(st);
    apps.emplace(st, *core);
  }
  // Undoes SetUp backwards. The apps of each host are stopped while the table and the core still
  // exist, then the table goes before the core it refers to, and the mux behind the plain pointer
  // in st goes last.
  void TearDown() override {
    for (auto& [a, h] : core->hosts) stop_host_janet_apps(*apps, h, true);
    apps.reset();
    core.reset();
    mux.reset();
    fs::remove_all(root);
  }
  Host_ptr local() { return core->local_ctx; }
  void write(std::string_view name, std::string_view text) { std::ofstream(root / name) << text; }
  // Runs what is queued at this moment and returns without waiting. Events other than Run are
  // taken off the queue and dropped.
  void pump() {
    while (auto e = core->pop_int())
      if (auto* r = std::get_if<Daemon_core::InternalEvent::Run>(&*e)) r->fn();
  }
  // Pumps before each look at the condition, so a condition may depend on callbacks that were
  // queued while waiting. A plain eventually would not run them.
  bool drain_until(const std::function<bool()>& cond) {
    return eventually([&] {
      pump();
      return cond();
    });
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& s : desk.of<req::Set_status>()) out.push_back(s.text);
    return out;
  }
  // Counts whole-line matches over everything recorded since the last clear_seen. Because the
  // lines pile up, a test can count repeated reloads, but status_seen returns at once for a text
  // that was already sent earlier.
  std::size_t count_status(std::string_view text) { return std::ranges::count(statuses(), std::string(text)); }
  // Waits for a status line with this text; false when none came.
  bool status_seen(std::string_view text) {
    return drain_until([&] { return count_status(text) > 0; });
  }
  std::string errors_body() {
    auto p = desk.titled("+Errors");
    return p ? p->body : "";
  }
  // The three strings fill the word, rest and sel parameters of the apps' on-exec; rest and sel
  // stay empty.
  void exec_word(const App_ptr& app, std::string word) {
    dispatch_janet_hook(*apps, local(), app, "on-exec", {std::move(word), "", ""});
  }
};

// The status names the file as it was given: an absolute path keeps its leading "/", though the
// app's key drops it.
TEST_F(Live_fixture, AReloadStatusNamesTheFileItsOwnWay) {
  fs::create_directories(root / "\xd0\x81\xd0\xbb\xd0\xba\xd0\xb0");
  const std::string absolute = (root / "\xd0\x81\xd0\xbb\xd0\xba\xd0\xb0" / "caf\xc3\xa9.janet").string();
  // Names outside ASCII have to reach the status line byte for byte. "." and ".." are resolved in
  // the text of the path alone: the "x" directory in the last row is never created.
  struct Case {
    std::string path, shown;
  } cases[] = {
      {"./sub/../\xe6\x97\xa5\xe6\x9c\xac.janet", "\xe6\x97\xa5\xe6\x9c\xac.janet"},
      {absolute, absolute},
      {(root / "\xd0\x81\xd0\xbb\xd0\xba\xd0\xb0" / "x" / ".." / "e\xcc\x81.janet").string(),
       (root / "\xd0\x81\xd0\xbb\xd0\xba\xd0\xb0" / "e\xcc\x81.janet").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Written under the resolved name, since opening the last row's raw path would need the "x"
    // directory that does not exist.
    std::ofstream(c.path.starts_with("/") ? fs::path(c.shown) : root / c.shown) << counter_v1;
    reload_janet_app(*apps, local(), c.path, std::string(counter_v1));
    EXPECT_TRUE(status_seen("janet live app reloaded: " + c.shown));
  }
}

TEST_F(Live_fixture, AReloadKeepsStateAndAFailedOneKeepsTheRunningApp) {
  write("app.janet", counter_v1);
  reload_janet_app(*apps, local(), "./sub/../app.janet", std::string(counter_v1));
  ASSERT_EQ(local()->janet_apps.size(), 1u);
  auto app = local()->janet_apps.at("app.janet");
  // Checked before anything is pumped, so the digest has to be recorded by the reload call itself
  // and not when the session answers.
  EXPECT_EQ(app->digest, digest_of_str(counter_v1));
  ASSERT_TRUE(status_seen("janet live app reloaded: app.janet"));
  EXPECT_EQ(ensure_janet_app(*apps, local(), "app.janet"), app) << "one app per key";

  exec_word(app, "Inc");
  ASSERT_TRUE(status_seen("n=1 Inc"));

  reload_janet_app(*apps, local(), "app.janet", std::string(counter_v2));
  // The word is sent without waiting for the reload's status, so this also relies on the session
  // running the reload before the hook. v1 left :n at 1, hence 2 here.
  exec_word(app, "Inc");
  ASSERT_TRUE(status_seen("v2 n=2")) << "the new definitions run on the kept state";

  // Neither the defn nor the (+ 1 form is closed, so the text ends in the middle of a form and the
  // "broken" hook must not replace the running one.
  reload_janet_app(*apps, local(), "app.janet", "(defn on-exec [w r s] (print \"broken\")\n(+ 1");
  ASSERT_TRUE(drain_until([&] {
    return std::ranges::any_of(statuses(), [](auto& s) {
      // The prefix is 43 characters long, so a size above 44 asks for at least two characters of
      // the error itself.
      return s.starts_with("janet reload error (live state preserved): ") && s.size() > 44;
    });
  })) << "the message names the first error line";
  EXPECT_NE(errors_body().find("janet app.janet"), std::string::npos) << errors_body();
  exec_word(app, "Inc");
  ASSERT_TRUE(status_seen("v2 n=3")) << "the failed reload left the previous app running";
  EXPECT_EQ(local()->janet_apps.at("app.janet"), app);

  // Stopping goes through the same key as loading, so "./app.janet" finds the app. The second call
  // returns false because the entry is already gone.
  EXPECT_TRUE(stop_janet_app(*apps, local(), "./app.janet"));
  EXPECT_FALSE(stop_janet_app(*apps, local(), "app.janet"));
  EXPECT_TRUE(local()->janet_apps.empty());
}

// Calls the report function directly, with no session, so its results can be read without pumping.
// On success, managed titles win over printed output, and output of nothing but white space counts
// as none. On failure the status carries the first non-blank line of the error.
TEST_F(Live_fixture, ReloadReports) {
  struct Case {
    bool tx, quiet, ok;
    std::string_view printed, value, error;
    std::vector<std::string> titles;
    std::string_view status;  // empty: no status line
    bool error_entry, output_entry;  // +Errors holds the error, or what the app printed
  } cases[] = {
      {true, false, true, "", "", "", {"A", "B"}, "janet live app reloaded: app.janet → managing A, B", false, false},
      {true, false, true, " \n", "", "", {}, "janet live app reloaded: app.janet", false, false},
      {true, true, true, "", "", "", {}, "", false, false},
      {false, true, true, "", "\n42\n", "", {}, "janet app.janet => 42", false, false},
      {true, false, true, "hello\n", "", "", {}, "janet app.janet → output on local", false, true},
      {true, false, true, "hello\n", "", "", {"A"}, "janet live app reloaded: app.janet → managing A", false, false},
      {true, false, false, "", "", "\nerror: boom\n  at line 2\n", {},
       "janet reload error (live state preserved): error: boom", true, false},
      {true, true, false, "", "", "error: quiet\n", {}, "janet reload error (live state preserved): error: quiet",
       false, false},
  };
  for (auto& c : cases) {
    desk.clear_seen();
    // Panels outlive a row just as recorded requests do. Without closing them, an entry written
    // for one row would still be found in +Errors when the next row expects none.
    for (auto& p : std::vector{desk.titled("+Errors"), desk.titled("+Janet")})
      if (p) desk.close(p->panel_id);
    report_janet_reload(*apps, *local(), "app.janet", c.tx, c.quiet, c.ok, c.printed, c.value, c.error, c.titles);
    auto seen = statuses();
    if (c.status.empty()) {
      EXPECT_TRUE(seen.empty()) << seen.front();
    } else {
      EXPECT_TRUE(std::ranges::count(seen, std::string(c.status)) == 1) << c.status;
    }
    auto errors = errors_body();
    EXPECT_EQ(errors.find("at line 2") != std::string::npos, c.error_entry) << "the whole error is the detail";
    EXPECT_EQ(errors.find("$ janet app.janet\nhello\n") != std::string::npos, c.output_entry) << c.status;
  }
}

TEST_F(Live_fixture, HookErrorsGoToErrorsAndTickErrorsOnlyToTheStatusLine) {
  constexpr std::string_view src =
      "(defn on-exec [w r s] (error \"bad word\"))\n(defn on-tick [] (error \"bad tick\"))\n";
  reload_janet_app(*apps, local(), "bad.janet", std::string(src));
  ASSERT_TRUE(status_seen("janet live app reloaded: bad.janet"));
  auto app = local()->janet_apps.at("bad.janet");
  exec_word(app, "Go");
  ASSERT_TRUE(drain_until([&] { return errors_body().find("bad word") != std::string::npos; }));
  EXPECT_NE(errors_body().find("janet on-exec (bad.janet)"), std::string::npos) << errors_body();
  EXPECT_TRUE(std::ranges::any_of(statuses(), [](auto& s) { return s.starts_with("janet on-exec error: "); }));

  // The time is an argument, so no real waiting is needed: last_tick starts at 0, and at 10.0 a
  // tick is long due.
  poll_janet_apps_tick(*apps, 10.0);
  ASSERT_TRUE(drain_until([&] {
    return std::ranges::any_of(statuses(), [](auto& s) { return s.starts_with("janet on-tick error: "); });
  }));
  EXPECT_EQ(errors_body().find("bad tick"), std::string::npos) << "a failing tick never floods +Errors";
}

TEST_F(Live_fixture, TicksKeepTheirPeriodAndOnlyReachAppsWithOnTick) {
  reload_janet_app(*apps, local(), "app.janet", std::string(counter_v1));
  reload_janet_app(*apps, local(), "quiet.janet", "(defn on-exec [w r s] nil)\n");
  // Two sessions: the reloads finish in either order.
  ASSERT_TRUE(status_seen("janet live app reloaded: quiet.janet"));
  ASSERT_TRUE(status_seen("janet live app reloaded: app.janet"));
  auto app = local()->janet_apps.at("app.janet");
  auto quiet = local()->janet_apps.at("quiet.janet");
  // The period is 0.048 s, counted from the last tick sent. 5.02 and 5.047 come too early after
  // 5.0 and leave last_tick as it was; 5.048 is exactly due. Ticks therefore go out at 5.0, 5.048
  // and 6.0, which is the "ticks=3" read at the end.
  struct Step {
    double now;
    double last_after;
  } steps[] = {{5.0, 5.0}, {5.02, 5.0}, {5.047, 5.0}, {5.048, 5.048}, {6.0, 6.0}};
  for (auto& s : steps) {
    // A tick is skipped while the session still runs the previous one: wait for it to go idle.
    ASSERT_TRUE(eventually([&] { return !app->session()->is_busy(); }));
    poll_janet_apps_tick(*apps, s.now);
    EXPECT_DOUBLE_EQ(app->last_tick, s.last_after) << s.now;
  }
  EXPECT_EQ(quiet->last_tick, 0.0) << "no on-tick, never ticked";
  // The dispatch is not limited to the known hooks: it calls the app's own ticks function by name,
  // with an empty argument list to match its empty parameter list.
  dispatch_janet_hook(*apps, local(), app, "ticks", {});
  ASSERT_TRUE(status_seen("ticks=3"));
}

TEST_F(Live_fixture, DiskWatchReloadsOncePerChangeAndNeverOverUnsavedEdits) {
  write("app.janet", counter_v1);
  reload_janet_app(*apps, local(), "app.janet", std::string(counter_v1));
  ASSERT_TRUE(status_seen("janet live app reloaded: app.janet"));
  auto reloads = [&] { return count_status("janet live app reloaded: app.janet"); };
  // One pass of the watch, followed by whatever it queued. A reload it starts finishes later on
  // the session, so the tests for a new reload wait with drain_until.
  auto watch = [&] {
    poll_janet_disk_watch(*apps);
    pump();
  };

  watch();
  EXPECT_EQ(reloads(), 1u) << "the text on disk is the loaded one";

  write("app.janet", counter_v2);
  watch();
  ASSERT_TRUE(drain_until([&] { return reloads() == 2; }));
  watch();
  watch();
  EXPECT_EQ(reloads(), 2u) << "one reload per change";

  // The file's panel has unsaved edits: the watch leaves both the panel and the app alone.
  desk.add(PanelSnapshot{.panel_id = 70, .title = "app.janet", .badge = "FILE", .tag = "app.janet",
                         .body = std::string(counter_v2), .dirty = true, .caret = 5});
  // The added line feed makes this text differ from the loaded v2 and also from the v1 loaded
  // first, so it is a real change whichever of them it is compared with.
  write("app.janet", std::string(counter_v1) + "\n");
  watch();
  EXPECT_EQ(reloads(), 2u);
  EXPECT_TRUE(desk.of<req::Set_body>().empty());

  // Nothing is written to disk again here. The pass that held back must not have noted the new
  // text as loaded, or this one would see no change and the edit would be lost.
  desk.set_dirty(70, false);
  watch();
  ASSERT_TRUE(drain_until([&] { return reloads() == 3; }));
  auto bodies = desk.of<req::Set_body>();
  // Exactly one body is sent, now that the panel is clean, and it carries the caret the panel had,
  // 5, so the user's position survives the refresh.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].body, std::string(counter_v1) + "\n");
  EXPECT_EQ(bodies[0].cursor, 5);
  // v1's hook prints the word and no "v2", so the expected line also shows that the definitions of
  // the third reload are the ones running.
  exec_word(local()->janet_apps.at("app.janet"), "X");
  ASSERT_TRUE(status_seen("n=1 X")) << "the state survived every reload";
}

TEST_F(Live_fixture, ManagedPanelsOfferAndCloseButNeverTheAppsOwnFile) {
  constexpr std::string_view src =
      "(mox/track-managed 42 \"Clock\")\n(mox/track-managed 44 \"Notes\")\n(mox/track-managed 43 \"app.janet\")\n"
      "(defn on-exec [w r s] nil)\n";
  reload_janet_app(*apps, local(), "app.janet", std::string(src));
  ASSERT_TRUE(status_seen("janet live app reloaded: app.janet → managing Clock, Notes, app.janet"));
  auto app = local()->janet_apps.at("app.janet");
  // A panel is managed when either its id or its whole title is tracked: 42 matches under another
  // title, "Notes" under another id, and "Clocks" is no match for "Clock". The app's own file is
  // excluded even though the app tracks it as 43, and its tag is compared as a key, so
  // "./app.janet" is excluded too.
  struct Case {
    PanelSnapshot snap;
    bool managed;
  } cases[] = {
      {{.panel_id = 42, .title = "other", .tag = "other"}, true},
      {{.panel_id = 9, .title = "Notes", .tag = "Notes"}, true},
      {{.panel_id = 43, .title = "app.janet", .badge = "FILE", .tag = "app.janet"}, false},
      {{.panel_id = 9, .title = "app.janet", .badge = "FILE", .tag = "./app.janet"}, false},
      {{.panel_id = 8, .title = "Clocks", .tag = "Clocks"}, false},
  };
  for (auto& c : cases) {
    auto m = find_managing_janet_app(*apps, c.snap);
    EXPECT_EQ(m.has_value(), c.managed) << c.snap.panel_id << " " << c.snap.tag;
    if (m) {
      EXPECT_EQ(m->app, app);
      // The mask reflects the hooks the source defines, and this one defines on-exec alone.
      EXPECT_EQ(m->mask, hook_bit_on_exec);
    }
  }

  // The list holds the panels still open after the close. While one of them is managed by the app,
  // here 44, the app stays; the next call passes an empty list and the app goes.
  std::vector<PanelSnapshot> open{{.panel_id = 44, .title = "Notes"}};
  stop_apps_for_closed_panel(*apps, 42, "Clock", "local", open);
  EXPECT_EQ(local()->janet_apps.size(), 1u) << "Notes is still open";
  stop_apps_for_closed_panel(*apps, 44, "Notes", "local", {});
  EXPECT_TRUE(local()->janet_apps.empty()) << "its last panel closed";

  reload_janet_app(*apps, local(), "app.janet", std::string(src));
  stop_apps_for_closed_panel(*apps, 43, "app.janet", "local", {});
  EXPECT_TRUE(local()->janet_apps.empty()) << "closing the app's own file stops it";
}

TEST_F(Live_fixture, RemoteAppsSayTheNodeCallIsNotAvailableAndStopTogether) {
  auto box = core->mount_remote_host(nullptr, "box", "/srv", false, nullptr);
  reload_janet_app(*apps, box, "a/./x.janet", "(print 1)");
  reload_janet_app(*apps, box, "y.janet", "(print 2)");
  // Both apps are in the table before any answer is handled, and a failed reload does not take
  // them out, as the lookups further down show.
  ASSERT_EQ(box->janet_apps.size(), 2u);
  EXPECT_TRUE(box->janet_apps.at("a/x.janet")->remote());
  EXPECT_GT(box->ui_fast_until, 0.0) << "a remote reload boosts the host's UI bridge";
  // Both apps fail with the same text, so the count has to reach 2 before both answers are known
  // to be in.
  ASSERT_TRUE(drain_until([&] {
    return count_status("janet session error: " + std::string(msg_remote_janet_unavailable)) == 2;
  }));
  // Each report sets the status before it writes its entry, and either app's entry may open the
  // panel: wait for the entries themselves, wherever they landed.
  auto entry_shown = [&](std::string_view source) {
    return drain_until([&] {
      std::lock_guard lk(desk.lock);
      return std::ranges::any_of(desk.panels, [&](auto& p) {
        return p.badge == "ERRORS" && p.body.find(source) != std::string::npos;
      });
    });
  };
  EXPECT_TRUE(entry_shown("janet @box:a/x.janet"))
      << "the entry goes to the remote host's +Errors, under the app's display path";
  ASSERT_TRUE(entry_shown("janet @box:y.janet"));

  // A tick still unanswered is never sent again; a failed tick stays silent.
  auto x = box->janet_apps.at("a/x.janet");
  // Set by hand, because the failed reload brought back no META line to announce an on-tick hook,
  // and without the bit the app would not be ticked.
  x->remote()->hook_mask = hook_bit_on_tick;
  auto entries = desk.of<req::Open_panel>().size() + desk.of<req::Append_body>().size();
  poll_janet_apps_tick(*apps, 3.0);
  EXPECT_TRUE(x->remote()->tick_in_flight);
  // Nothing is pumped between the two polls, so the first tick's answer cannot have been handled
  // yet. One second is far beyond the period, so the flag alone holds this tick back and last_tick
  // stays at 3.0.
  poll_janet_apps_tick(*apps, 4.0);
  EXPECT_DOUBLE_EQ(x->last_tick, 3.0);
  ASSERT_TRUE(drain_until([&] { return !x->remote()->tick_in_flight; }));
  // An entry in +Errors either opens the panel or appends to it, so an unchanged sum of both
  // requests means the failed tick wrote none.
  EXPECT_EQ(desk.of<req::Open_panel>().size() + desk.of<req::Append_body>().size(), entries);

  // Taken before the stop, as x was, because the table is emptied and the stopped flags can then
  // be read only through these pointers.
  auto y = box->janet_apps.at("y.janet");
  stop_host_janet_apps(*apps, box);
  EXPECT_TRUE(box->janet_apps.empty());
  EXPECT_TRUE(x->remote()->stopped && y->remote()->stopped);
}

}  // namespace
