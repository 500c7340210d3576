// The daemon thread and loop: against a real `mox desktop --headless` child, against an address
// nobody listens on, and its drain order and reattach against a scripted desktop socket.
#include "mox_node_srv/daemon/workspace_daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "desktop_wire.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "srv_common_fixture.hpp"

namespace {

using namespace Workspace_daemon;
namespace Ipc = Mox_native_core::Ipc;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Panel_ipc::PanelIpcMessage;
using Panel_ipc::PanelIpcRequest;

using srv_test::eventually;

fs::path temp_dir(const char* tag) {
  auto d = fs::temp_directory_path() / (std::string("mox-daemon-") + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// What the loop handed to the components, in order.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> seen;
  Components components() {
    Components c = default_components();
    c.handle_event = [this](DaemonCore&, const PanelIpcMessage& m) {
      std::lock_guard lk(lock);
      if (auto* e = std::get_if<msg::Exec_event>(&m)) seen.push_back("exec " + e->cmd);
      else seen.push_back("event");
    };
    return c;
  }
  bool has(const std::string& s) {
    std::lock_guard lk(lock);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
};

TEST(WorkspaceDaemon, AnUnreachableDesktopSeedsAndExitsAtOnce) {
  auto root = temp_dir("unreachable");
  auto h = start_workspace_daemon(Start_options{.ui_addr = (root / "no-such-sock").string(), .root = root.string()});
  ASSERT_TRUE(eventually([&] { return h->state->exited.load(); }));
  EXPECT_TRUE(is_daemon_seeded(*h));
  stop_workspace_daemon(*h);
  fs::remove_all(root);
}

// Each start brings the home's copies of the system scripts up to date before anything else:
// a deleted copy comes back, and a start that finds them current rewrites nothing.
TEST(WorkspaceDaemon, AStartSyncsTheHomeScriptsAndRewritesNothingCurrent) {
  auto root = temp_dir("sync-home");
  srv_test::Env_guard env;
  env.set("MOX_HOME", (root / "home").string()).set("MOX_SYS_DIR", std::nullopt);
  auto start_once = [&] {
    auto h = start_workspace_daemon(Start_options{.ui_addr = (root / "no-such-sock").string(), .root = root.string()});
    ASSERT_TRUE(eventually([&] { return h->state->exited.load(); }));
    stop_workspace_daemon(*h);
  };
  // Each file of the script directory with what a rewrite would change: its inode and mtime.
  auto files = [&] {
    std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
    for (auto& e : fs::recursive_directory_iterator(root / "home")) {
      struct stat st{};
      if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0)
        out[e.path().string()] = {st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    return out;
  };
  auto settings = root / "home/sys/settings.janet";

  start_once();
  ASSERT_TRUE(fs::exists(settings));
  EXPECT_TRUE(fs::exists(root / "home/sys/.manifest"));
  EXPECT_TRUE(fs::exists(root / "home/skills/mox/SKILL.md"));
  auto first = files();
  start_once();
  EXPECT_EQ(files(), first) << "a start with current copies writes nothing";

  fs::remove(settings);
  start_once();
  EXPECT_TRUE(fs::exists(settings)) << "a deleted copy is written again";
  fs::remove_all(root);
}

TEST(WorkspaceDaemon, ARealDesktopHandsUnknownWordsToTheLoopAndItsDeathEndsIt) {
  const fs::path mox = MOX_BINARY_DIR "/bin/mox";
  if (!fs::exists(mox)) GTEST_SKIP() << "mox is not built";
  auto root = temp_dir("real");
  fs::create_directories(root / "home");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
    ::setenv("MOX_NO_WORKSPACE_DAEMON", "1", 1);  // this test attaches its own daemon
    ::unsetenv("MOX_SOCK");
    ::execl(mox.c_str(), "mox", "desktop", "--headless", "--root", root.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(root / ".mox_sock"); })) << "the desktop did not start";
  std::string addr;
  std::getline(std::ifstream(root / ".mox_sock"), addr);

  Recorder rec;
  auto h = start_workspace_daemon(Start_options{.settings_path = (root / "settings.cfg").string(),
                                                .ui_addr = addr,
                                                .root = root.string(),
                                                .components = rec.components()});
  ASSERT_TRUE(eventually([&] { return is_daemon_seeded(*h); }));
  EXPECT_FALSE(h->state->exited.load());
  ASSERT_TRUE(h->ctl) << "the control server did not start";
  const auto marker = root / ".mox_ctl";
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, h->ctl->addr() + "\n");
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto user = Ipc::connect(addr);
  ASSERT_TRUE(user);
  ASSERT_TRUE(Panel_ipc::call_sync(*user, req::Trigger_exec{std::nullopt, "Frobnicate"}, 5000));
  EXPECT_TRUE(eventually([&] { return rec.has("exec Frobnicate"); }));

  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Reconnecting to a dead desktop fails, and the daemon leaves its loop.
  EXPECT_TRUE(eventually([&] { return h->state->exited.load(); }));
  EXPECT_TRUE(h->state->stop.load());
  stop_workspace_daemon(*h);
  EXPECT_FALSE(fs::exists(marker)) << "the marker still holding this daemon's address goes";
  fs::remove_all(root);
}

using Desktop_wire::Wire;

TEST(WorkspaceDaemon, AUiMessageIsServedWithinOneDrainOfAFlood) {
  Wire w;
  ASSERT_TRUE(w.desktop_end);
  DaemonState st;
  st.conn = w.daemon_end;
  DaemonCore core(st);
  for (int i = 0; i < 100; ++i) core.enqueue_ev(msg::Closed_event{i});
  ASSERT_TRUE(Ipc::send(w.desktop_end, Panel_ipc::encode_msg(msg::Exec_event{1, "Ui", "", "", 0, 0})));
  Recorder rec;
  auto comp = rec.components();
  Loop l{core, comp, 0.0};
  loop_pass(l);
  ASSERT_EQ(rec.seen.size(), 101u);
  for (std::size_t i = 0; i < rec.seen.size(); ++i) EXPECT_EQ(rec.seen[i], i == 64 ? "exec Ui" : "event") << i;
}

TEST(WorkspaceDaemon, TheWaitFollowsPendingWorkAndBusyPanels) {
  Wire w;
  DaemonState st;
  st.conn = w.daemon_end;
  DaemonCore core(st);
  auto comp = default_components();
  Loop l{core, comp, 0.0};
  EXPECT_EQ(choose_wait_ms(l), wait_idle_ms);
  core.busy_panels[3] = true;
  EXPECT_EQ(choose_wait_ms(l), wait_busy_ms);
  core.enqueue_int(Daemon_core::InternalEvent::Run{[] {}});
  EXPECT_EQ(choose_wait_ms(l), wait_pending_ms);
}

// The loop ticks the control server's domain VMs that manage a panel and take "on-tick".
TEST(WorkspaceDaemon, TheLoopTicksDomainVmsThatManagePanels) {
  auto root = temp_dir("ticks");
  Wire w;
  DaemonState st;
  st.conn = w.daemon_end;
  st.ctl = Janet_ctl::JanetCtlServer::start({.root = root.string()});
  ASSERT_TRUE(st.ctl);
  DaemonCore core(st);
  Components comp;
  comp.handle_event = [](DaemonCore&, const PanelIpcMessage&) {};
  comp.handle_internal_event = [](DaemonCore&, Daemon_core::InternalEvent_t&) {};
  comp.poll_janet_apps_tick = [](DaemonCore&, double) {};
  comp.poll_janet_disk_watch = [](DaemonCore&) {};
  auto ticks = root / "ticks";
  auto code = [&](bool managed) {
    return std::string(managed ? "(mox/track-managed 7 \"probe\")\n" : "") + "(var n 0)\n" +
           "(defn on-tick [&] (++ n) (spit \"" + ticks.string() + (managed ? "" : ".unmanaged") + "\" (string n)))\n";
  };
  Janet_ctl::ensure_system_vm(*st.ctl, "__probe", "<probe>", code(true));
  Janet_ctl::ensure_system_vm(*st.ctl, "__idle", "<idle>", code(false));
  Loop l{core, comp, 0.0};
  EXPECT_TRUE(eventually([&] {
    loop_pass(l);
    return fs::exists(ticks) && std::atoi(srv_test::slurp(ticks).c_str()) >= 3;
  })) << "the managing VM was not ticked";
  EXPECT_FALSE(fs::exists(ticks.string() + ".unmanaged")) << "a VM that manages no panel is not ticked";
  st.ctl->stop();
  fs::remove_all(root);
}

// Answers the reattach's calls as a desktop with no panels would, recording them.
struct Reattach_desktop {
  std::vector<PanelIpcRequest> seen;
  std::int64_t next_id = 100;
  bool has_panels = false;
  // Last, so that its thread ends before what it records goes.
  Desktop_wire::Answering w{[this](const PanelIpcRequest& q) { return answer(q); }};
  explicit Reattach_desktop(bool panels) : has_panels(panels) {}
  PanelIpcMessage answer(const PanelIpcRequest& q) {
    seen.push_back(q);
    if (std::holds_alternative<req::List_panels>(q)) {
      msg::Panels p;
      if (has_panels) p.panels.push_back(Panel_ipc::PanelSnapshot{.panel_id = 1});
      return p;
    }
    if (std::holds_alternative<req::Open_panel>(q)) return msg::Opened{next_id++};
    return msg::Ok{};
  }
  template <class T>
  std::vector<T> of() {
    std::vector<T> out;
    for (auto& q : seen)
      if (auto* t = std::get_if<T>(&q)) out.push_back(*t);
    return out;
  }
};

Mux::MuxPersistedPanel persisted(std::int64_t id, std::string badge, std::string tag, std::string body, std::int64_t caret,
                                 bool dirty = false) {
  Mux::MuxPersistedPanel p;
  p.id = id;
  p.badge = std::move(badge);
  p.tag = std::move(tag);
  p.body = std::move(body);
  p.caret = caret;
  p.dirty = dirty;
  return p;
}

Mux::MuxJobSummary job(std::optional<std::int64_t> exit) {
  Mux::MuxJobSummary j;
  j.exit_code = exit;
  return j;
}

TEST(WorkspaceDaemon, ReattachRestoresPersistedPanels) {
  struct Case {
    std::vector<Mux::MuxJobSummary> jobs;
    std::string status;
  };
  const Case cases[] = {
      {{job(std::nullopt), job(0)}, "reattached mox-node session (5 panels, 1 running program) → local"},
      {{job(std::nullopt), job(std::nullopt)}, "reattached mox-node session (5 panels, 2 running programs) → local"},
  };
  for (auto& c : cases) {
    auto root = temp_dir("reattach");
    auto mux = Mux::create(root.string(), true, false);
    Reattach_desktop d(false);
    {
      DaemonState st;
      st.conn = d.w.daemon_end;
      st.root = root.string();
      st.mux = mux.get();
      DaemonCore core(st);
      Mux::MuxSession s;
      s.has_session = true;
      s.rev = 7;
      s.panels = {persisted(11, "ATOP", "top  Del", "", 0), persisted(12, "EDIT", "a.txt  Put", "0123456789", 500),
                  persisted(13, "EDIT", "b.txt  Put", "clean", 0), persisted(14, "AI AGENT", "agent://x  Send", "", 0),
                  persisted(15, "SHM 60FPS", "shm", "", 0)};
      s.panels[2].busy = true;
      s.jobs = c.jobs;
      reattach(core, s);
      EXPECT_EQ(core.local_ctx->mux_rev, 7);
      EXPECT_EQ(core.local_ctx->remote_to_local.at(12), 100);
    }
    d.w.thread.request_stop();
    d.w.thread.join();
    auto opens = d.of<req::Open_panel>();
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[2].mode, Panel_ipc::PanelMode::Prose) << "an agent panel comes back in prose mode";
    auto bodies = d.of<req::Set_body>();
    ASSERT_EQ(bodies.size(), 1u) << "a clean panel at caret 0 gets no Set_body";
    EXPECT_EQ(bodies[0], (req::Set_body{100, "0123456789", false, 10}));
    EXPECT_EQ(d.of<req::Set_busy>(), (std::vector<req::Set_busy>{{101, true}}));
    auto statuses = d.of<req::Set_status>();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].text, c.status);
    fs::remove_all(root);
  }
}

// A reattached tree keeps its root and filter for the tree words, and an agent panel saved with
// an old tag comes back with the agent tag of today.
TEST(WorkspaceDaemon, ReattachRemembersTreesAndRenewsOldAgentTags) {
  auto root = temp_dir("reattach-tree");
  auto mux = Mux::create(root.string(), true, false);
  Reattach_desktop d(false);
  {
    DaemonState st;
    st.conn = d.w.daemon_end;
    st.root = root.string();
    st.mux = mux.get();
    DaemonCore core(st);
    Mux::MuxSession s{true, 3, {persisted(21, "TREE", "src/lib/../  Get | Filter *.cpp", "", 0),
                                persisted(22, "TREE", "./  Get", "", 0),
                                persisted(23, "AI AGENT", "chat  NewAgent | ", "", 0)}, {}};
    s.panels[0].mode = s.panels[1].mode = Panel_ipc::PanelMode::Dir;
    reattach(core, s);
    std::lock_guard lk(core.snapshot_lock);
    ASSERT_EQ(core.dir_mirrors.size(), 2u);
    EXPECT_EQ(core.dir_mirrors.at(100), (Daemon_core::DirMirror{"local", "src", "*.cpp", {}}));
    EXPECT_EQ(core.dir_mirrors.at(101), (Daemon_core::DirMirror{"local", ".", "", {}}));
  }
  d.w.thread.request_stop();
  d.w.thread.join();
  auto opens = d.of<req::Open_panel>();
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[2].tag, "+Agent:auto  Send  Stop  Del | ");
  fs::remove_all(root);
}

TEST(WorkspaceDaemon, ReattachLeavesADesktopThatShowsPanelsAlone) {
  Reattach_desktop d(true);
  {
    DaemonState st;
    st.conn = d.w.daemon_end;
    DaemonCore core(st);
    Mux::MuxSession s{true, 9, {persisted(12, "EDIT", "a.txt", "x", 0)}, {}};
    reattach(core, s);
    EXPECT_EQ(core.local_ctx->mux_rev, 9);
  }
  d.w.thread.request_stop();
  d.w.thread.join();
  EXPECT_TRUE(d.of<req::Open_panel>().empty());
  EXPECT_TRUE(d.of<req::Set_status>().empty());
}

}  // namespace
