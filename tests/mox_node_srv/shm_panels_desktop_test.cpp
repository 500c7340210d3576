// The frame-channel panels under a real `mox desktop --headless` with its own workspace daemon:
// words sent as a user's script would send them open +Atop and +Game, and the pictures the
// scripts publish are read back from the panel's channel as the desktop sees them. A busy loop
// shows in +Atop with the CPU share `ps` gives it and dies by the monitor's Kill; a user's game
// program draws through its own channel and ends when its panel is closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "reply_limit.hpp"
#include "child_start.hpp"
#include "mox_native_core/ipc.hpp"
#include "mox_native_core/mox_shm_chan.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "srv_common_fixture.hpp"
#include "shm_peek.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::eventually;

using shm_peek::peek_frame;

std::vector<const mox_workspace::canvas::Text*> texts_of(const mox_workspace::Canvas& c) {
  std::vector<const mox_workspace::canvas::Text*> out;
  for (auto& prim : c.prims)
    if (auto* t = std::get_if<mox_workspace::canvas::Text>(&prim)) out.push_back(t);
  return out;
}

bool has_text(const mox_workspace::Canvas& c, std::string_view needle) {
  for (auto* t : texts_of(c))
    if (t->text.find(needle) != std::string::npos) return true;
  return false;
}

class ShmPanelsDesktop : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path mox = MOX_BINARY_DIR + "/bin/mox";
    if (!fs::exists(mox)) GTEST_SKIP() << "mox is not built";
    root_ = fs::temp_directory_path() / ("mox-shmdesk-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    desktop_ = ::fork();
    if (desktop_ == 0) {
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (root_ / "settings.cfg").c_str(), 1);
      // A runtime directory of its own, so that the panels' channel files can be found.
      ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
      ::unsetenv("MOX_SOCK");
      ::unsetenv("MOX_CTL_SOCK");
      ::unsetenv("MOX_NO_WORKSPACE_DAEMON");
      ::execl(mox.c_str(), "mox", "desktop", "--headless", "--root", root_.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_EQ(Child_start::wait_ready(desktop_, [&] { return fs::exists(root_ / ".mox_sock"); }), "")
        << "the desktop did not start";
    std::getline(std::ifstream(root_ / ".mox_sock"), addr_);
    auto c = Ipc::connect(addr_);
    ASSERT_TRUE(c);
    conn_ = *c;
    // The daemon takes words once it has subscribed; the errors panel it opens shows that.
    int polls = 0;
    ASSERT_TRUE(eventually([&] {
      // Asked again now and then: a word sent before the daemon subscribed is not seen by it.
      if (polls++ % 200 == 0) exec("Errors");
      return panel_with([](auto& p) { return p.badge == "ERRORS"; }).has_value();
    })) << "the workspace daemon did not answer";
  }

  void TearDown() override {
    if (busy_ > 0) {
      ::kill(busy_, SIGKILL);
      ::waitpid(busy_, nullptr, 0);
    }
    if (desktop_ > 0) {
      (void)Panel_ipc::call_sync(conn_, req::Trigger_exec{std::nullopt, "Quit"}, Test_waits::reply_limit_ms);
      int st = 0;
      if (!eventually([&] { return ::waitpid(desktop_, &st, WNOHANG) != 0; }, std::chrono::seconds(20))) {
        ::kill(desktop_, SIGKILL);
        ::waitpid(desktop_, &st, 0);
      }
    }
    fs::remove_all(root_);
  }

  void exec(const std::string& word, std::optional<std::int64_t> panel = std::nullopt) {
    (void)Panel_ipc::call_sync(conn_, req::Trigger_exec{panel, word}, Test_waits::reply_limit_ms);
  }

  template <class Pred>
  std::optional<Panel_ipc::PanelSnapshot> panel_with(Pred pred) {
    auto r = Panel_ipc::call_sync(conn_, req::List_panels{}, Test_waits::reply_limit_ms);
    if (!r) {
      if (auto c = Ipc::connect(addr_)) conn_ = *c;
      return std::nullopt;
    }
    if (auto* ps = std::get_if<msg::Panels>(&*r))
      for (auto& p : ps->panels)
        if (pred(p)) return p;
    return std::nullopt;
  }

  // The newest frame of any channel the desktop created whose picture satisfies the predicate.
  template <class Pred>
  std::optional<mox_workspace::Canvas> frame_where(Pred pred) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root_ / "run" / "mox", ec)) {
      auto name = e.path().filename().string();
      if (!name.starts_with(std::format("m-{}-", desktop_)) || !name.ends_with(".bin")) continue;
      if (auto c = peek_frame(e.path()); c && pred(*c)) return c;
    }
    return std::nullopt;
  }

  // The names of the control server's VMs, each between blanks, as a script in the workspace sees them.
  std::string vm_names() {
    std::ofstream(root_ / "vms.janet") << "(prin \" \") (each v (mox/ctl-vm-list (mox/ctl)) (prin (v :name) \" \"))\n";
    return run_janet("vms.janet");
  }
  // What a script of the workspace printed, run as a user's shell runs it.
  std::string run_janet(std::string_view script) {
    const std::string cmd = std::format("cd {} && env -u MOX_SOCK -u MOX_CTL_SOCK HOME={} {}/bin/mox janet run {} 2>&1",
                                        root_.string(), (root_ / "home").string(), MOX_BINARY_DIR, script);
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }

  fs::path root_;
  std::string addr_;
  Ipc::Conn conn_;
  pid_t desktop_ = -1;
  pid_t busy_ = -1;
};

double ps_cpu(pid_t pid) {
  std::string out;
  if (FILE* p = ::popen(std::format("ps -o %cpu= -p {}", pid).c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.empty() ? -1.0 : std::stod(out);
}

TEST_F(ShmPanelsDesktop, AtopShowsABusyLoopAsPsDoesAndItsKillEndsIt) {
  busy_ = ::fork();
  if (busy_ == 0) {
    ::execl("/bin/sh", "sh", "-c", "while :; do :; done", "mox-atop-busy", nullptr);
    ::_exit(127);
  }
  exec("+Atop mox-atop-busy");
  std::optional<Panel_ipc::PanelSnapshot> atop;
  ASSERT_TRUE(eventually([&] { return (atop = panel_with([](auto& p) { return p.badge == "ATOP"; })).has_value(); }));
  EXPECT_EQ(atop->title, "+Atop");
  EXPECT_EQ(atop->tag, "+Atop  Term  Kill  Clear  Del | Filter mox-atop-busy");

  // The row of the loop: its pid at the pid column, the CPU share beside it.
  const auto pid_text = std::format("{:6d}", busy_);
  std::optional<double> shown;
  double ps = -1;
  ASSERT_TRUE(eventually([&] {
    auto c = frame_where([&](auto& c) { return has_text(c, "ATOP · "); });
    if (!c) return false;
    for (auto* t : texts_of(*c))
      if (t->x == 14 && t->text == pid_text)
        for (auto* cpu : texts_of(*c))
          if (cpu->x == 78 && cpu->y == t->y) shown = std::stod(cpu->text);
    ps = ps_cpu(busy_);
    // The first report has no earlier sample to measure against.
    return shown && *shown > 0;
  })) << "no row for the busy loop";
  EXPECT_GT(ps, 0);
  EXPECT_NEAR(*shown, ps, std::max(20.0, 0.35 * ps)) << "atop " << *shown << " ps " << ps;

  // Middle-clicking Kill in the monitor's tag sends SIGKILL to the selected row, the only one.
  exec("Kill", atop->panel_id);
  int st = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(busy_, &st, WNOHANG) == busy_; })) << "the loop still runs";
  busy_ = -1;
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_TRUE(eventually([&] {
    return frame_where([&](auto& c) { return has_text(c, std::format("sent SIGKILL to PID {}", pid_text.substr(pid_text.find_first_not_of(' ')))); })
        .has_value();
  }));
}

TEST_F(ShmPanelsDesktop, GamePanelAndAUserGameProgramStoppingWithItsPanel) {
  exec("+Game");
  std::optional<Panel_ipc::PanelSnapshot> game;
  ASSERT_TRUE(eventually([&] { return (game = panel_with([](auto& p) { return p.title == "+Game"; })).has_value(); }));
  EXPECT_EQ(game->badge, "SHM 60FPS");
  EXPECT_EQ(game->tag, "+Game  Reset  Del | ");
  EXPECT_TRUE(eventually([&] {
    return frame_where([](auto& c) { return has_text(c, "HOLLIN INTERCEPTOR · JANET SHM FAST LANE"); }).has_value();
  }));

  // The game's source edited and saved in the workspace: the running game gives way to the new
  // text on the same panel.
  exec("SysSource game");
  std::optional<Panel_ipc::PanelSnapshot> source;
  ASSERT_TRUE(eventually([&] {
    source = panel_with([](auto& p) { return p.title.ends_with(".mox/sys/game.janet"); });
    return source && source->body.find("JANET SHM FAST LANE") != std::string::npos;
  }));
  const auto at = static_cast<std::int64_t>(source->body.find("JANET SHM FAST LANE"));
  (void)Panel_ipc::call_sync(conn_, req::Replace_span{source->panel_id, at, at + 19, "EDITED AND SAVED"}, Test_waits::reply_limit_ms);
  exec("Put", source->panel_id);
  EXPECT_TRUE(eventually([&] {
    return frame_where([](auto& c) { return has_text(c, "HOLLIN INTERCEPTOR · EDITED AND SAVED"); }).has_value();
  })) << "the game was not restarted with its new text";
  EXPECT_TRUE(panel_with([&](auto& p) { return p.panel_id == game->panel_id; }).has_value());

  std::ofstream(root_ / "mygame.janet") << R"((defn run-shm-game [pid theme limit]
  (def shm (mox/shm-open ((mox/ipc-attach-shm (mox/conn) (scan-number pid)) :shm-name)))
  (var n 0)
  (defer (mox/shm-close shm)
    (while (mox/shm-publish shm (mox/canvas 200 100 nil [[:text 10 10 (string "MYGAME " theme " " n) "#ffffffff" 12 :mono]]))
      (++ n)
      (os/sleep 0.016))))
)";
  exec("Play mygame.janet");
  std::optional<Panel_ipc::PanelSnapshot> mine;
  ASSERT_TRUE(eventually([&] { return (mine = panel_with([](auto& p) { return p.title == "+Mygame"; })).has_value(); }));
  EXPECT_EQ(mine->badge, "SHM 60FPS");
  EXPECT_TRUE(eventually([&] { return frame_where([](auto& c) { return has_text(c, "MYGAME dark "); }).has_value(); }));
  // A headless run with a frame limit publishes exactly that many frames and returns.
  std::ofstream(root_ / "limited.janet") << "(import mox-sys/game :as g)\n(print \"frames \" (g/run-game \"0\" \"light\" \"120\"))\n";
  EXPECT_NE(run_janet("limited.janet").find("frames 120\n"), std::string::npos);
  EXPECT_TRUE(frame_where([](auto& c) { return has_text(c, "· F120"); }).has_value());

  const auto vm = std::format("__game_{}", mine->panel_id);
  EXPECT_NE(vm_names().find(" " + vm + " "), std::string::npos) << vm_names();

  (void)Panel_ipc::call_sync(conn_, req::Close_panel{mine->panel_id}, Test_waits::reply_limit_ms);
  EXPECT_TRUE(eventually([&] { return vm_names().find(" " + vm + " ") == std::string::npos; }))
      << "the program outlived its panel: " << vm_names();

  // A game stopped because its panel closed has ended as it should: nothing to report. The
  // output of a command run afterwards shows that the daemon has taken in what the stop told it.
  const auto game_vm = std::format("__game_{}", game->panel_id);
  (void)Panel_ipc::call_sync(conn_, req::Close_panel{game->panel_id}, Test_waits::reply_limit_ms);
  EXPECT_TRUE(eventually([&] { return vm_names().find(" " + game_vm + " ") == std::string::npos; })) << vm_names();
  exec("echo settled-after-close");
  std::optional<Panel_ipc::PanelSnapshot> errors;
  ASSERT_TRUE(eventually([&] {
    errors = panel_with([](auto& p) { return p.badge == "ERRORS"; });
    return errors && errors->body.find("settled-after-close") != std::string::npos;
  }));
  EXPECT_EQ(errors->body.find("interrupted"), std::string::npos) << errors->body;
}

}  // namespace

namespace {

std::optional<Panel_ipc::PanelStats> stats_for(Ipc::Conn& conn, std::int64_t id) {
  auto r = Panel_ipc::call_sync(conn, req::Get_panel_stats{}, Test_waits::reply_limit_ms);
  if (!r) return std::nullopt;
  if (auto* st = std::get_if<msg::Panel_stats>(&*r))
    for (auto& p : st->stats)
      if (p.panel_id == id) return p;
  return std::nullopt;
}

TEST_F(ShmPanelsDesktop, CatalogueKeysLessonsAndShippedGamesOpenWithoutErrors) {
  fs::create_directories(root_ / "apps");
  std::ofstream(root_ / "apps" / "mytool.janet") << "(print \"mine\")\n";
  exec("+Apps");
  std::optional<Panel_ipc::PanelSnapshot> apps;
  ASSERT_TRUE(eventually([&] { return (apps = panel_with([](auto& p) { return p.badge == "APPS"; })).has_value(); }));
  EXPECT_EQ(apps->title, "+Apps");
  EXPECT_NE(apps->body.find("  Mushroom Run (2D Quenty)    @play:platformer   @code:platformer\n"), std::string::npos);
  EXPECT_NE(apps->body.find("\n  apps/mytool.janet" + std::string(11, ' ') +
                            "@open:local:apps/mytool.janet   @run:local:apps/mytool.janet\n"),
            std::string::npos)
      << apps->body;

  exec("+Keys");
  std::optional<Panel_ipc::PanelSnapshot> keys;
  ASSERT_TRUE(eventually([&] { return (keys = panel_with([](auto& p) { return p.badge == "KEYS"; })).has_value(); }));
  EXPECT_TRUE(keys->body.starts_with("[MOX Keyboard Shortcuts & Tesk 9 Kesti Mouse Chords"));

  // A lesson planted in the workspace that is not the shipped one opens, and runs nothing.
  const auto ran = root_ / "planted-ran";
  fs::create_directories(root_ / "tutorials" / "course");
  std::ofstream(root_ / "tutorials" / "course" / "05_maps_and_state.mox")
      << "# planted\n\n```janet\n(spit \"" << ran.string() << "\" \"ran\")\n```\n";
  exec("Lesson 5");
  std::optional<Panel_ipc::PanelSnapshot> planted;
  ASSERT_TRUE(eventually([&] {
    return (planted = panel_with([](auto& p) { return p.body.starts_with("# planted"); })).has_value();
  }));

  // Every shipped lesson, the hub and the tutorial open; the lessons' cells draw their canvases.
  for (int n = 1; n <= 14; ++n) {
    if (n == 5) continue;
    exec(std::format("Lesson {}", n));
  }
  exec("Learn");
  exec("Tutorial");
  for (auto word : {"CodePlatformer", "CodePortal", "CodeTracker", "CodeAtop3D", "CodeGit", "CodeKeyring",
                    "CodeInspect", "CodeTransfer"})
    exec(word);
  for (auto word : {"PlayPlatformer", "PlayPortal", "PlayTracker", "PlayAtop3D"}) exec(word);
  std::vector<Panel_ipc::PanelSnapshot> lessons;
  ASSERT_TRUE(eventually([&] {
    lessons.clear();
    auto r = Panel_ipc::call_sync(conn_, req::List_panels{}, Test_waits::reply_limit_ms);
    if (!r) return false;
    for (auto& p : std::get<msg::Panels>(*r).panels)
      if (p.badge == "LIVE" && p.body.starts_with("# Lesson")) lessons.push_back(p);
    return lessons.size() == 13;
  })) << lessons.size();
  for (auto& l : lessons)
    EXPECT_TRUE(eventually([&] {
      auto st = stats_for(conn_, l.panel_id);
      return st && st->outputs_count > 0;
    })) << l.title;
  for (auto title : {"+Platformer", "+Portal3D", "+Tracker", "+Atop3D"})
    EXPECT_TRUE(eventually([&] { return panel_with([&](auto& p) { return p.title == title; }).has_value(); })) << title;
  for (auto text : {"MUSHROOM RUN", "PORTAL CHAMBERS", "SOUND TRACKER", "ATOP CITY"})
    EXPECT_TRUE(eventually([&] { return frame_where([&](auto& c) { return has_text(c, text); }).has_value(); })) << text;
  for (auto title : {"apps/platformer_2d.janet", "apps/git_manager.janet", "tutorials/learn.mox",
                     "tutorials/janet_for_js_devs.mox"})
    EXPECT_TRUE(eventually([&] {
      return panel_with([&](auto& p) { return p.title.ends_with(title); }).has_value();
    })) << title;

  // By now the shipped lessons ran; the planted one did not, and nothing reported an error.
  auto st = stats_for(conn_, planted->panel_id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->outputs_count, 0);
  EXPECT_FALSE(fs::exists(ran));
  auto errors = panel_with([](auto& p) { return p.badge == "ERRORS"; });
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->body.find("── ["), std::string::npos) << errors->body;
}

}  // namespace
