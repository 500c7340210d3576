// The daemon thread and loop: against a real `mox desktop --headless` child, against an address
// nobody listens on, and its drain order and reattach against a scripted desktop socket.
#include "reply_limit.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "child_start.hpp"
#include "desktop_wire.hpp"
#include "headless_child.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/sys_sync.hpp"
#include "node_child.hpp"
#include "owner_only_link.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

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
  const fs::path mox = MOX_BINARY_DIR + "/bin/mox";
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
  ASSERT_EQ(Child_start::wait_ready(pid, [&] { return fs::exists(root / ".mox_sock"); }), "")
      << "the desktop did not start";
  std::string addr;
  std::getline(std::ifstream(root / ".mox_sock"), addr);

  Recorder rec;
  auto h = start_workspace_daemon(Start_options{.settings_path = (root / "settings.cfg").string(),
                                                .ui_addr = addr,
                                                .root = root.string(),
                                                .components = rec.components()});
  ASSERT_TRUE(eventually([&] { return is_daemon_seeded(*h); }, srv_test::start_limit));
  EXPECT_FALSE(h->state->exited.load());
  ASSERT_TRUE(h->ctl) << "the control server did not start";
  const auto marker = root / ".mox_ctl";
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, h->ctl->addr() + "\n");
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto user = Ipc::connect(addr);
  ASSERT_TRUE(user);
  ASSERT_TRUE(Panel_ipc::call_sync(*user, req::Trigger_exec{std::nullopt, "Frobnicate"}, Test_waits::reply_limit_ms));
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

// What a host-tick task hands back is served by the drain the tick runs after the task, within
// the same pass, not after the next wait.
TEST(WorkspaceDaemon, TheHostTickDrainsWhatItsTasksQueued) {
  Wire w;
  DaemonState st;
  st.conn = w.daemon_end;
  DaemonCore core(st);
  Recorder rec;
  auto comp = rec.components();
  int ticks = 0;
  comp.host_tick = [&](DaemonCore& c, double, const std::function<void()>& drain) {
    ++ticks;
    c.enqueue_ev(msg::Closed_event{5});
    drain();
  };
  Loop l{core, comp, 0.0};
  loop_pass(l);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(rec.seen, std::vector<std::string>{"event"});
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

// The opcodes of the requests a daemon sent through one node link.
struct Sent_ops {
  std::mutex lock;
  std::set<std::uint8_t> ops;
  std::multiset<std::uint8_t> answered;  // requests the node has answered
  bool has(Node_rpc::NodeOpcode op) {
    std::lock_guard lk(lock);
    return ops.contains(static_cast<std::uint8_t>(op));
  }
  std::size_t answers(Node_rpc::NodeOpcode op) {
    std::lock_guard lk(lock);
    return answered.count(static_cast<std::uint8_t>(op));
  }
};

// Real `mox-node serve` nodes (plain TCP ones, which push nothing) and a real `mox desktop
// --headless`, and daemons of the test's started over them with the node links it chooses.
class DaemonOnANode : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(MOX_BINARY_DIR + "/bin/mox") || !fs::exists(node_bin_)) GTEST_SKIP() << "mox or mox-node is not built";
    // The daemon runs in this process and brings its home's system scripts up to date from the
    // workspace: a home of its own keeps the workspace copies these tests write out of the one
    // that other tests running beside them read.
    env_.set("MOX_HOME", dir_ / "home").set("MOX_SYS_DIR", std::nullopt);
    ASSERT_TRUE(desktop_.start()) << "the desktop did not start";
    ASSERT_NO_FATAL_FAILURE(add_node());
  }
  void TearDown() override {
    if (daemon_) stop_workspace_daemon(*daemon_);
    daemon_.reset();
    for (auto& l : links_) l->client().close();
    for (auto& n : nodes_) n.own->client().close();
  }
  void add_node() {
    auto root = dir_ / ("node" + std::to_string(nodes_.size()));
    fs::create_directories(root);
    // The node keeps its system scripts beside its root, not in the user's home.
    auto home = root + "-home";
    auto& n = nodes_.emplace_back(Node{std::make_unique<Tcp_node>(node_bin_, root, "daemon-node-tok",
                                                                  std::vector<std::string>{"MOX_HOME=" + home,
                                                                                           "MOX_SYS_DIR=" + home + "/sys"}),
                                       nullptr});
    ASSERT_EQ(n.serve->wait_listening(), "") << "mox-node did not listen";
    auto own = Node_client_link::connect(n.serve->endpoint());
    ASSERT_TRUE(own) << own.error();
    n.own = *own;
  }
  // A record of requests that lives as long as the daemon that may still send them.
  Sent_ops& recorder() { return recorders_.emplace_back(); }
  // Opens +Settings as a user would, from the command line.
  void open_settings() {
    auto line = std::format("'{}' panel exec --sock '{}' '+Settings' >/dev/null", MOX_BINARY_DIR + "/bin/mox", desktop_.addr);
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  // The body of the desktop's +Settings panel, empty while there is none.
  std::string settings_body() {
    auto user = Ipc::connect(desktop_.addr);
    if (!user) return {};
    auto r = Panel_ipc::call_sync(*user, req::List_panels{}, Test_waits::reply_limit_ms);
    Ipc::conn_close(*user);
    if (!r || !std::holds_alternative<msg::Panels>(*r)) return {};
    for (auto& p : std::get<msg::Panels>(*r).panels)
      if (p.badge == "SETTINGS") return p.body;
    return {};
  }
  // A connection of its own to node n whose requests are recorded in sent.
  std::shared_ptr<Node_client_link::Link> link(Sent_ops& sent, std::size_t n = 0) {
    auto endpoint = nodes_.at(n).serve->endpoint();
    auto real = Node_client_link::connect(endpoint);
    EXPECT_TRUE(real) << real.error();
    if (!real) return nullptr;
    links_.push_back(*real);
    auto l = std::make_shared<Node_rpc::NodeLink>(*(*real)->client().link());
    l->send_and_recv = [inner = l->send_and_recv, &sent](const Node_rpc::Push_fn* cb, std::optional<int> t,
                                                         std::string_view q) {
      if (q.empty()) return inner(cb, t, q);
      {
        std::lock_guard lk(sent.lock);
        sent.ops.insert(static_cast<std::uint8_t>(q[0]));
      }
      auto reply = inner(cb, t, q);
      std::lock_guard lk(sent.lock);
      sent.answered.insert(static_cast<std::uint8_t>(q[0]));
      return reply;
    };
    return std::make_shared<Node_client_link::Link>(std::shared_ptr<Node_rpc::NodeClient>(Node_rpc::make_client(l)),
                                                    endpoint);
  }
  void start(Start_options o) {
    o.settings_path = desktop_.dir / "settings.cfg";
    o.ui_addr = desktop_.addr;
    o.root = desktop_.dir.path();
    daemon_ = start_workspace_daemon(std::move(o));
    ASSERT_TRUE(eventually([&] { return is_daemon_seeded(*daemon_); }, srv_test::start_limit));
    ASSERT_FALSE(daemon_->state->exited.load()) << "the daemon did not reach the desktop";
  }
  // The panel of node n's multiplexer mirror with that body.
  std::optional<Mux::MuxPersistedPanel> mirrored(std::string_view body, std::size_t n = 0) {
    auto s = Node_rpc::mux_get_session(nodes_.at(n).own->client());
    if (s)
      for (auto& p : s->panels)
        if (p.body == body) return p;
    return std::nullopt;
  }

  struct Node {
    std::unique_ptr<Tcp_node> serve;
    std::shared_ptr<Node_client_link::Link> own;  // the test's own connection
  };
  const std::string node_bin_ = MOX_BINARY_DIR + "/bin/mox-node";
  srv_test::Temp_dir dir_;
  srv_test::Env_guard env_;
  std::vector<Node> nodes_;
  Headless_child desktop_;
  std::vector<std::shared_ptr<Node_client_link::Link>> links_;
  std::list<Sent_ops> recorders_;
  Handle_ptr daemon_;
};

// Nodes handed over at start are mounted under their aliases. A node without pushes gets the
// desktop's panels from the loop's tick: nothing else here asks for a sync.
TEST_F(DaemonOnANode, ExtraRemotesAtStartAreMountedAndANodeWithoutPushesGetsItsPanelsFromTheTick) {
  ASSERT_NO_FATAL_FAILURE(add_node());
  auto& first = recorder();
  auto& second = recorder();
  auto spare = link(first, 0);
  auto other = link(second, 1);
  ASSERT_TRUE(spare && other);
  ASSERT_FALSE(spare->client().supports_push()) << "the node pushes: the tick's sync would not be what is seen";
  ASSERT_NO_FATAL_FAILURE(start({.remotes = {{"Spare", spare}, {"spare!", other}}}));
  auto& remotes = daemon_->state->initial_remotes;
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0].alias, "spare") << "a given alias is sanitised";
  EXPECT_EQ(remotes[1].alias, Workspace_cfg::derive_host_alias({"local", "spare"}, other->endpoint()))
      << "an alias already in use gives way to one made from the endpoint";
  EXPECT_EQ(daemon_->state->primary_alias, "local");
  EXPECT_EQ(snapshot_bridges(*daemon_).size(), 2u);

  auto user = Ipc::connect(desktop_.addr);
  ASSERT_TRUE(user);
  auto opened = Panel_ipc::call_sync(*user,
                                     req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "",
                                                     Panel_ipc::PanelAccent::Neutral, Panel_ipc::PanelMode::Prose,
                                                     "@spare:notes.txt  Put", "kept on the node\n", false},
                                     5000);
  ASSERT_TRUE(opened && std::holds_alternative<msg::Opened>(*opened));
  std::optional<Mux::MuxPersistedPanel> p;
  EXPECT_TRUE(eventually([&] { return (p = mirrored("kept on the node\n", 0)).has_value(); }))
      << "the node's mirror never got the panel";
  if (p) {
    EXPECT_EQ(p->tag, "@spare:notes.txt  Put");
  }
  EXPECT_TRUE(first.has(Node_rpc::NodeOpcode::mux_sync_panels));
  EXPECT_FALSE(mirrored("kept on the node\n", 1)) << "the panel went to a host it does not name";
}

// The exit sequence tears every host down: their bridges leave the list the desktop pumps, and a
// node link the daemon was handed (not one it opened) stays open for its owner.
TEST_F(DaemonOnANode, TheExitTearsDownEveryHostAndLeavesHandedLinksOpen) {
  auto& sent = recorder();
  auto& extra = recorder();
  auto primary = link(sent);
  auto spare = link(extra);
  ASSERT_TRUE(primary && spare);
  ASSERT_NO_FATAL_FAILURE(start({.primary_remote = primary, .remotes = {{"spare", spare}}}));
  EXPECT_EQ(snapshot_bridges(*daemon_).size(), 2u);
  stop_workspace_daemon(*daemon_);
  EXPECT_TRUE(snapshot_bridges(*daemon_).empty()) << "a host's bridge outlived its teardown";
  for (auto* l : {primary.get(), spare.get()})
    EXPECT_TRUE(Node_rpc::mux_get_session(l->client())) << "a link the daemon did not open was closed";
  daemon_.reset();
}

// With a remote primary, the start itself makes the first exchange with the node's desktop
// bridge: here no host tick runs that could make it instead.
TEST_F(DaemonOnANode, TheStartExchangesWithARemotePrimarysDesktopBridge) {
  auto& sent = recorder();
  auto primary = link(sent);
  ASSERT_TRUE(primary);
  auto comp = default_components();
  comp.host_tick = nullptr;
  ASSERT_NO_FATAL_FAILURE(start({.components = comp, .primary_remote = primary}));
  EXPECT_TRUE(eventually([&] { return sent.has(Node_rpc::NodeOpcode::mux_exchange_ui_bridge); }));
}

// A daemon that starts against a desktop already showing +Settings redraws it once the primary
// host's information is in: a saved host added meanwhile shows without any word.
TEST_F(DaemonOnANode, AStartRedrawsAnOpenSettingsPanel) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_TRUE(eventually([&] { return settings_body().find("[Hosts") != std::string::npos; })) << "no +Settings";
  stop_workspace_daemon(*daemon_);
  daemon_.reset();

  (void)Workspace_cfg::update(desktop_.dir / "settings.cfg", [](Workspace_cfg::WorkspaceSettings s) {
    return Workspace_cfg::upsert_saved_host(std::move(s), "zeta", "tcp://127.0.0.1:9");
  });
  ASSERT_EQ(settings_body().find("@zeta"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(start({}));
  EXPECT_TRUE(eventually([&] { return settings_body().find("@zeta ·") != std::string::npos; })) << settings_body();
}

// What the daemon learns of a node's multiplexer when it starts on it: +Settings shows the
// build the node itself reports, which only the node's answer can tell.
TEST_F(DaemonOnANode, TheStartReadsARemotePrimarysMultiplexerInformation) {
  auto info = Node_rpc::mux_daemon_info(nodes_.at(0).own->client());
  ASSERT_TRUE(info) << info.error().text;
  ASSERT_FALSE(info->build_id.empty());
  auto& sent = recorder();
  auto primary = link(sent);
  ASSERT_TRUE(primary);
  ASSERT_NO_FATAL_FAILURE(start({.primary_remote = primary}));
  ASSERT_NO_FATAL_FAILURE(open_settings());
  EXPECT_TRUE(eventually([&] { return settings_body().find(" · build " + info->build_id) != std::string::npos; }))
      << settings_body();
  EXPECT_TRUE(sent.has(Node_rpc::NodeOpcode::mux_daemon_info));
}

// A remote primary's node kept the panels of an earlier desktop: the start shows them again.
TEST_F(DaemonOnANode, TheStartReattachesTheRemotePrimarysPanels) {
  auto kept = persisted(7, "", "notes.txt  Put", "kept while no desktop was there\n", 0);
  kept.mode = Panel_ipc::PanelMode::Prose;
  // A monitor is not brought back, and leaves the node's mirror.
  auto monitor = persisted(8, "ATOP", "+Atop  Del", "a monitor's last page\n", 0);
  auto seeded = Node_rpc::mux_sync_panels(nodes_.at(0).own->client(), true, false, {kept, monitor});
  ASSERT_TRUE(seeded) << seeded.error().text;
  auto& sent = recorder();
  auto primary = link(sent);
  ASSERT_TRUE(primary);
  ASSERT_NO_FATAL_FAILURE(start({.primary_remote = primary}));
  auto shown = [&] {
    auto user = Ipc::connect(desktop_.addr);
    if (!user) return false;
    auto r = Panel_ipc::call_sync(*user, req::List_panels{}, Test_waits::reply_limit_ms);
    Ipc::conn_close(*user);
    if (!r || !std::holds_alternative<msg::Panels>(*r)) return false;
    return std::ranges::any_of(std::get<msg::Panels>(*r).panels, [&](auto& p) { return p.body == kept.body; });
  };
  EXPECT_TRUE(eventually(shown)) << "the node's panel was not restored";
  EXPECT_TRUE(sent.has(Node_rpc::NodeOpcode::mux_get_session));
  EXPECT_TRUE(eventually([&] { return !mirrored(monitor.body); })) << "the monitor stayed in the node's mirror";
}

// A node mounted at start gets this workspace's system scripts: once the daemon's copy is
// answered, the node already holds what a copy of the test's own would send.
TEST_F(DaemonOnANode, AMountedNodeGetsTheWorkspacesSystemScripts) {
  fs::create_directories(desktop_.dir / ".mox/sys");
  std::ofstream(desktop_.dir / ".mox/sys/mux.janet") << "(def edited-in-the-workspace true)\n";
  auto& sent = recorder();
  auto spare = link(sent);
  ASSERT_TRUE(spare);
  ASSERT_NO_FATAL_FAILURE(start({.remotes = {{"spare", spare}}}));
  // A probe, then the upload the edit needs.
  ASSERT_TRUE(eventually([&] { return sent.answers(Node_rpc::NodeOpcode::sync_sys_janet) >= 2; }))
      << "the daemon never copied the scripts";
  auto again = Node_rpc::sync_sys_janet(nodes_.at(0).own->client(), desktop_.dir.path());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, 0) << "the node did not have the workspace's scripts";
}

// A daemon thread waiting for a node's listing over a link that only the desktop's thread may use
// is answered when the desktop stops the daemon: the stop pumps the bridges while it waits, so
// the daemon gets back to its loop to see the stop instead of waiting for a pump that never comes.
TEST_F(DaemonOnANode, AStopAnswersTheDaemonThreadsWaitForANode) {
  std::ofstream(dir_ / "node0/listed.txt") << "on the node\n";
  struct Seen {
    std::mutex lock;
    std::vector<std::thread::id> threads;
    std::atomic<bool> asking = false;
    std::optional<std::expected<std::vector<Srv_common::Dir_entry>, std::string>> listed;
  };
  auto seen = std::make_shared<Seen>();
  auto spare = owner_only_link(*nodes_.at(0).own, nodes_.at(0).serve->endpoint(), [seen](std::string_view) {
    std::lock_guard lk(seen->lock);
    seen->threads.push_back(std::this_thread::get_id());
  });
  auto comp = default_components();
  comp.handle_event = [seen, inner = comp.handle_event](DaemonCore& core, const PanelIpcMessage& m) {
    auto* e = std::get_if<msg::Exec_event>(&m);
    if (!e || e->cmd != "ListSpare") return inner(core, m);
    seen->asking = true;
    auto r = core.list_dir_only_on(*core.get_host_opt("spare"), ".");
    std::lock_guard lk(seen->lock);
    seen->listed = std::move(r);
  };
  ASSERT_NO_FATAL_FAILURE(start({.components = comp, .remotes = {{"spare", spare}}}));
  auto user = Ipc::connect(desktop_.addr);
  ASSERT_TRUE(user);
  ASSERT_TRUE(Panel_ipc::call_sync(*user, req::Trigger_exec{std::nullopt, "ListSpare"}, Test_waits::reply_limit_ms));
  Ipc::conn_close(*user);
  ASSERT_TRUE(eventually([&] { return seen->asking.load(); })) << "the word never reached the daemon";

  std::atomic<bool> stopped = false;
  std::thread::id stopper;
  std::jthread desktop([&] {
    stopper = std::this_thread::get_id();
    stop_workspace_daemon(*daemon_);
    stopped = true;
  });
  bool ended = eventually([&] { return stopped.load(); });
  if (!ended)  // what the stop should have done, so that the test ends
    for (auto& b : snapshot_bridges(*daemon_))
      if (b->loop) Node_rpc::Remote_bridge::close(*b->loop);
  desktop.join();
  EXPECT_TRUE(ended) << "the stop waited for a daemon thread that waited for it";
  std::lock_guard lk(seen->lock);
  ASSERT_TRUE(seen->listed);
  ASSERT_TRUE(*seen->listed) << seen->listed->error();
  EXPECT_TRUE(std::ranges::any_of(**seen->listed, [](auto& e) { return e.name == "listed.txt"; }));
  EXPECT_FALSE(seen->threads.empty());
  for (auto& t : seen->threads) EXPECT_EQ(t, stopper) << "the node was asked from a thread that does not own its link";
}

}  // namespace
