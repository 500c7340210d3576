// The settings actions asked for through host operation 8: what the daemon thread does with each
// word, seen in the settings file, the profile files and the requests a scripted desktop receives.
#include "mox_node_srv/commands/settings_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/daemon_host_ops.hpp"
#include "mox_node_srv/daemon/daemon_profiles.hpp"
#include "mox_node_srv/daemon/profile_dump.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_native_core/janet.hpp"
#include "scripted_desktop.hpp"
#include "srv_common_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Settings_actions;
using srv_test::Env_guard;
using srv_test::Temp_dir;
using srv_test::write_file;

TEST(SettingsActions, FontSizeWrapAndChordWords) {
  struct Delta {
    int d;
    std::string b;
    int want;
  };
  // A number is a prose size in pixels, turned into a delta from 17: "12" gives 12 - 17 = -5, "18"
  // gives 1, and "99" gives 82, held to 20. Stepping down stops at -4, so "dec" at -5 lands on -4.
  // An unknown or empty word leaves the delta as it was.
  for (auto& c : std::vector<Delta>{{20, "+", 20}, {3, "inc", 4}, {-4, "-", -4}, {-5, "dec", -4}, {2, "dec", 1},
                                    {7, "0", 0}, {7, "reset", 0}, {0, "12", -5}, {0, "99", 20}, {0, "18", 1},
                                    {3, "big", 3}, {3, "", 3}})
    EXPECT_EQ(next_font_delta(c.d, c.b), c.want) << c.d << " " << c.b;
  // The two switches default in opposite ways: wrapping is on unless the word says off, while the
  // chord display is off unless the word says on. Case and outer blanks do not matter, and an
  // empty word takes the default.
  for (const char* off : {"Off", " 0 ", "FALSE"}) EXPECT_FALSE(wrap_on(off)) << off;
  for (const char* on : {"no", "", "on"}) EXPECT_TRUE(wrap_on(on)) << on;
  for (const char* on : {"SHOW", "on", " true ", "1"}) EXPECT_TRUE(chord_hud_on(on)) << on;
  for (const char* off : {"yes", "", "off"}) EXPECT_FALSE(chord_hud_on(off)) << off;
}

// A daemon's parts wired to a scripted desktop over a temporary root, without the daemon's own
// loop: act plays the daemon thread by running the queued work itself.
struct Action_fixture {
  Temp_dir t;
  std::string root = fs::canonical(t.path()).string();
  Env_guard env;
  Scripted::Scripted_desktop desk;
  Mux::State_ptr mux = Mux::create(root, true, false);
  Daemon_core::DaemonState st;
  std::unique_ptr<Daemon_core::DaemonCore> core;
  std::unique_ptr<Daemon_apps::DaemonApps> apps;
  std::unique_ptr<Daemon_profiles::DaemonProfiles> profiles;
  std::unique_ptr<Daemon_host_ops::DaemonHostOps> ops;
  Action_fixture() {
    // Set before the daemon's parts are built, so settings and home lookups land in the temporary
    // directory and not in the user's own files.
    env.set("MOX_SETTINGS_FILE", root + "/settings.cfg").set("HOME", root + "/home");
    st.conn = desk.wire.daemon_end;
    st.root = root;
    st.mux = mux.get();
    st.settings_path = root + "/settings.cfg";
    // Each part takes references to those built before it, so this order matters, and the state
    // must be filled in first.
    core = std::make_unique<Daemon_core::DaemonCore>(st);
    apps = std::make_unique<Daemon_apps::DaemonApps>(st, *core);
    profiles = std::make_unique<Daemon_profiles::DaemonProfiles>(*core, Daemon_profiles::default_hooks(*core));
    ops = std::make_unique<Daemon_host_ops::DaemonHostOps>(st, *core, *apps, *profiles);
  }
  // Takes the parts down in the reverse of their building order. The mux is told to shut down
  // last, because the state the parts refer to holds a bare pointer to it.
  ~Action_fixture() {
    ops.reset();
    profiles.reset();
    apps.reset();
    core.reset();
    Mux::request_shutdown(*mux);
  }
  // Asks for the action as a script does, then runs what the daemon thread was handed.
  void act(const std::string& word, const std::string& arg) {
    // Each action stands for a token the user plumbed.
    core->count_user_request();
    auto r = ops->daemon_host_op_handler(8, word, arg, "12");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "\x02") << "the request is answered true at once";
    // The request itself only queues work, so its effects exist once this loop has run. It goes on
    // until the queue is empty, which also covers work queued by the functions it runs; other
    // kinds of event are dropped.
    while (auto e = core->pop_int())
      if (auto* run = std::get_if<Daemon_core::InternalEvent::Run>(&*e)) run->fn();
  }
  // Status texts in the order the desktop received them, gathered since the start or the last
  // clear_seen.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& s : desk.of<Panel_ipc::req::Set_status>()) out.push_back(s.text);
    return out;
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& s : desk.of<Panel_ipc::req::Trigger_exec>()) out.push_back(s.cmd);
    return out;
  }
  // Reads the file again on each call, so a check sees what was really saved and not a cached
  // copy.
  Workspace_cfg::WorkspaceSettings settings() { return Workspace_cfg::load(st.settings_path); }
};

TEST(SettingsActions, FontWordsChangeTheSettingsAndTellTheDesktop) {
  Action_fixture f;
  // Loads, changes one field and saves, so the remaining settings survive.
  auto with_delta = [&](int d) {
    auto s = f.settings();
    s.font_delta = d;
    Workspace_cfg::save(f.st.settings_path, s);
  };
  with_delta(0);
  f.act("font-size", "+");
  EXPECT_EQ(f.settings().font_delta, 1);
  // At the upper limit the delta stays 20, but the desktop still gets its command and status, as
  // the lists below show.
  with_delta(20);
  f.act("font-size", "+");
  EXPECT_EQ(f.settings().font_delta, 20);
  f.act("font-size", "12");
  EXPECT_EQ(f.settings().font_delta, -5);
  f.act("font-size", "big");
  EXPECT_EQ(f.settings().font_delta, -5);
  // The word is passed on as it was typed, even "big", which changed nothing in the settings.
  EXPECT_EQ(f.commands(), (std::vector<std::string>{"Font +", "Font +", "Font 12", "Font big"}));
  // The sizes the desktop draws with, whose mono size grows by four fifths of the delta.
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{"font size → prose 18px · mono 14px",
                                                    "font size → prose 37px · mono 30px",
                                                    "font size → prose 12px · mono 10px",
                                                    "font size → prose 12px · mono 10px"}));
  // Empties the record so that the next lists hold just what follows.
  f.desk.clear_seen();
  auto s = f.settings();
  s.mono_family = "Other";
  Workspace_cfg::save(f.st.settings_path, s);
  f.act("reset-fonts", "");
  EXPECT_EQ(f.settings().font_delta, 0);
  EXPECT_EQ(f.settings().mono_family, "IBM_Plex_Mono");
  // An unknown face is reported in the status line, and no font command is sent for it.
  f.act("font-family", "mono\tno such face");
  f.act("font-family", "mono");  // no TAB: nothing
  EXPECT_EQ(f.commands(), (std::vector<std::string>{"Font reset-all"}));
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{"reset all fonts & sizes → IBM Plex (Built-in)",
                                                    "font family not found: no such face"}));
}

TEST(SettingsActions, WrapChordHudHostsAndProfiles) {
  Action_fixture f;
  // A saved host is one line, with its alias and address separated by a TAB.
  write_file(f.root + "/settings.cfg", "host=far\ttcp://far:1\nhost=near\ttcp://near:1\n");
  f.act("wrap", " OFF ");
  f.act("chord-hud", "SHOW");
  auto s = f.settings();
  EXPECT_EQ(Workspace_cfg::find_user_setting(s, pref_wrap_lines), "false");
  EXPECT_EQ(Workspace_cfg::find_user_setting(s, pref_chord_hud), "true");
  f.act("forget-host", "far");
  // Forgetting an unknown alias leaves the list alone but still reports a removal, as the statuses
  // below show.
  f.act("forget-host", "nobody");
  ASSERT_EQ(f.settings().saved_hosts.size(), 1u);
  EXPECT_EQ(f.settings().saved_hosts[0].alias, "near");
  EXPECT_EQ(Workspace_cfg::find_user_setting(f.settings(), pref_wrap_lines), "false") << "other settings are kept";

  auto dir = Workspace_cfg::Profile_dump::profiles_dir(f.st.settings_path);
  write_file(dir + "/old.dump", "{}");
  write_file(dir + "/Ёлка.dump", "{}");
  // Deleting asks first, and only the same token right after goes ahead.
  f.act("del-profile", "old");
  EXPECT_TRUE(fs::exists(dir + "/old.dump"));
  // Asking about another profile replaces the pending question, so the next request for old asks
  // again and the one after that deletes.
  f.act("del-profile", "Ёлка");
  f.act("del-profile", "old");
  EXPECT_TRUE(fs::exists(dir + "/old.dump")) << "another token in between asks again";
  f.act("del-profile", "old");
  EXPECT_FALSE(fs::exists(dir + "/old.dump"));
  EXPECT_TRUE(fs::exists(dir + "/Ёлка.dump"));
  // The question is asked without looking for the file; its absence comes out at the confirmation,
  // as "profile not found".
  f.act("del-profile", "old");
  f.act("del-profile", "old");
  f.act("mark-host", " 7\tfar");  // the id is not trimmed: nothing happens
  // Action words are matched exactly: a capital letter or a trailing blank leaves no trace in the
  // commands or statuses.
  f.act("Settings", "");
  f.act("settings ", "");
  EXPECT_EQ(f.commands(), (std::vector<std::string>{"Wrap default off", "ChordHud on"}));
  const std::string ask_old = "delete saved desktop profile old? · @del-profile:old again to delete";
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{
                              "removed saved host @far", "removed saved host @nobody", ask_old,
                              "delete saved desktop profile Ёлка? · @del-profile:Ёлка again to delete", ask_old,
                              "deleted saved desktop profile old", ask_old, "profile not found: old"}));
  EXPECT_TRUE(f.desk.of<Panel_ipc::req::Mark_panel_host>().empty());
}

TEST(SettingsActions, NewBlankPanelsAreNumberedAcrossTheDaemon) {
  Action_fixture f;
  f.act("open-host-panel", "new\tlocal");
  f.act("open-host-panel", "new\tlocal");
  f.act("open-host-panel", "home");  // no TAB: nothing
  std::vector<std::string> tags;
  for (auto& o : f.desk.of<Panel_ipc::req::Open_panel>()) tags.push_back(o.tag);
  // Two panels from three requests, as the argument without a TAB opens none.
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_NE(tags[0].find("untitled-1.mox"), std::string::npos) << tags[0];
  EXPECT_NE(tags[1].find("untitled-2.mox"), std::string::npos) << tags[1];
}

// Without a control server the desktop is still greeted; with one, the callbacks and the rule are
// installed and a script's settings change reaches the desktop from the daemon thread.
TEST(CtlHookup, TheHelloTheSettingsChangesAndPlumbedTokens) {
  {
    // The inner scope ends this fixture before the next one is built, since both set the same
    // environment variables.
    Action_fixture bare;
    bare.ops->register_ctl_and_hello();
    auto hello = bare.desk.of<Panel_ipc::req::Subscribe>();
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].name, "mox-workspace-suite");
    EXPECT_TRUE(hello[0].subscribe);
  }
  Action_fixture f;
  // The server must be in the state before register_ctl_and_hello runs, because that call installs
  // the callbacks on it.
  f.st.ctl = Janet_ctl::JanetCtlServer::start({.root = f.root});
  if (!f.st.ctl) GTEST_SKIP() << "no control server socket here";
  f.ops->register_ctl_and_hello();
  // The script connects to the server's socket like an outside client, so its settings changes
  // arrive on the server's thread and have to be handed over to the daemon's.
  auto r = Mox_native_core::Janet::eval_oneshot(R"(
(mox/setting-set "font_delta" 3)
(mox/setting-set "font_delta" -9)
(mox/setting-set "prose_family" "IBM_Plex_Serif")
(print (mox/ctl-plumb-send (mox/ctl) 4 "@size:+1" false))
(print (length (filter |(= ($ :name) "sys-settings-actions") (mox/ctl-plumb-list (mox/ctl)))))
(print ((mox/host-read "local" "missing.txt") :error))
)",
                                                {.ctl_sock = f.st.ctl->addr(), .root = f.root});
  ASSERT_TRUE(r.ok) << r.stderr;
  EXPECT_NE(r.stdout.find("1\n"), std::string::npos) << r.stdout;
  EXPECT_NE(r.stdout.find("not found"), std::string::npos) << "host operations are answered: " << r.stdout;
  EXPECT_TRUE(f.commands().empty()) << "the control server's thread only queues the changes";
  while (auto e = f.core->pop_int())
    if (auto* run = std::get_if<Daemon_core::InternalEvent::Run>(&*e)) run->fn();
  // The delta 3 is sent as size 17 + 3 = 20. The delta -9 is first held to -5, which gives 12.
  EXPECT_EQ(f.commands(), (std::vector<std::string>{"Font 20", "Font 12", "Font family prose IBM_Plex_Serif"}));
  // A plumbed token travels in a different queue from the internal events, so the loop above did
  // not consume it.
  auto plumbed = f.core->pop_ev();
  ASSERT_TRUE(plumbed);
  EXPECT_EQ(std::get<Panel_ipc::msg::Plumb_event>(*plumbed), (Panel_ipc::msg::Plumb_event{4, "@size:+1", false}));
  // The host operations go before the server stops. The fixture's destructor then resets an
  // already empty pointer, which does nothing.
  f.ops.reset();
  f.st.ctl->stop();
}

}  // namespace
