// What runs in the Janet VMs of a connected node under a real `mox desktop --headless` with the
// workspace daemon attached through a tap: a live app that draws its panel through the node's UI
// bridge and reloads on Put, a game whose frames reach the desktop, the +Atop of the node, and an
// agent turn of a stand-in claude on the node's search path that streams into the +Agent panel
// and stops on Stop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "agent_leftovers.hpp"
#include "child_start.hpp"
#include "commands_fixture.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_native_core/mox_shm_chan.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "node_child.hpp"
#include "shm_peek.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using srv_test::eventually;

constexpr std::string_view rj_token = "rj-tok";

std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

using shm_peek::peek_frame;

// Whether a frame on one of a desktop's channels shows the text, waited for. A node's program
// compiles and starts its script before its first frame: under a loaded, sanitized build that alone
// can take tens of seconds, hence the long limit.
bool desktop_frame_shows(pid_t desktop, std::string_view text, const std::function<void()>& between = {}) {
  auto probe = Mox_native_core::Shm_chan::create();
  if (!probe) return false;
  const auto runtime = fs::path(probe->second).parent_path();
  const auto prefix = std::format("m-{}-", desktop);
  return eventually([&] {
    if (between) between();
    std::error_code ec;
    for (auto& e : fs::directory_iterator(runtime, ec)) {
      auto name = e.path().filename().string();
      if (!name.starts_with(prefix) || !name.ends_with(".bin")) continue;
      if (auto c = peek_frame(e.path()))
        for (auto& prim : c->prims)
          if (auto* t = std::get_if<mox_workspace::canvas::Text>(&prim); t && t->text.find(text) != std::string::npos)
            return true;
    }
    return false;
  }, std::chrono::seconds(120));
}

// The app counts clicks on its button; the body shows the count and the button's label.
std::string remote_counter_app(std::string_view label) {
  return std::format(R"((mox/defstate st @{{:count 0}})
(defn on-exec [word rest sel] nil)
(defn render [&opt s]
  (mox/panel-upsert "Counter"
    :body (string "count=" (st :count) " label={0}\n")
    :canvas (mox/ui/render (mox/ui/button "{0}" :on-click (fn [] (++ (st :count)))))))
)",
                     label);
}

class RemoteJanetDesktop : public commands_test::CommandsFiles {
 protected:
  void SetUp() override {
    CommandsFiles::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string node = MOX_BINARY_DIR + "/bin/mox-node";
    if (!fs::exists(node)) GTEST_SKIP() << "mox-node is not built";
    if (!commands_test::have("python3")) GTEST_SKIP() << "python3 is not installed";
    fs::create_directories(node_root());
    fs::create_directories(node_dir() / "bin");
    fs::create_directories(node_dir() / "home");
    fs::copy_file(fs::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/agent_fakes/claude", node_dir() / "bin/claude");
    std::vector<std::string> env{"PATH=" + (node_dir() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
                                 "HOME=" + (node_dir() / "home").string(), "FAKE_AGENT_DIR=" + node_dir().string(),
                                 "MOX_NO_ACP=1"};
    prepare_node(env);
    if (HasFatalFailure()) return;
    port_ = Tcp_node::free_port();
    node_.emplace(std::vector<std::string>{node, "serve", "--listen", "127.0.0.1:" + std::to_string(port_), "--token",
                                           std::string(rj_token), "--root", node_root().string(), "--writable"},
                  env);
    ASSERT_EQ(Child_start::wait_ready(node_->pid, [&] { return Tcp_node::port_open(port_); }), "")
        << "mox-node did not listen";
    trigger(std::format("Connect box=tcp://{}@127.0.0.1:{}", rj_token, port_));
    ASSERT_TRUE(status_seen("connected @box")) << statuses();
  }
  void TearDown() override {
    const auto dir = node_dir();
    CommandsFiles::TearDown();
    node_.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Before the node starts: what its folders and environment should hold besides the defaults.
  virtual void prepare_node(std::vector<std::string>& /*env*/) {}
  fs::path node_dir() const { return root_.parent_path() / (root_.filename().string() + "-node"); }
  fs::path node_root() const { return node_dir() / "root"; }

  std::string statuses() {
    std::string all;
    for (auto& s : tap_->of<req::Set_status>()) all += s.text + "\n";
    // What reached +Errors says why a turn or a node call ended early.
    if (auto e = titled("+Errors")) all += "+Errors:\n" + e->body;
    return all;
  }
  std::string body_of(std::int64_t id) {
    for (auto& p : std::get<msg::Panels>(call(req::List_panels{})).panels)
      if (p.panel_id == id) return p.body;
    return "(no panel)";
  }
  // A file of the node opened in an editor panel, so that words run in it have the node as host.
  std::int64_t open_node_file(std::string_view rel, std::string_view text) {
    std::ofstream(node_root() / rel, std::ios::binary) << text;
    trigger(std::format("Open @box:{}", rel));
    auto p = wait_titled(std::format("@box:{}", rel));
    EXPECT_TRUE(p) << titles() << statuses();
    return p ? p->panel_id : -1;
  }
  // The agent panel a word run in the panel `from` opens, once it waits for a prompt; -1 if none does.
  std::int64_t open_agent_panel(std::int64_t from, std::string_view word) {
    exec(from, std::string(word));
    std::optional<Panel_ipc::PanelSnapshot> agent;
    const bool ready = eventually([&] {
      for (auto& p : std::get<msg::Panels>(call(req::List_panels{})).panels)
        if (p.badge == "AI AGENT") agent = p;
      return agent && agent->body.ends_with(">>> ");
    });
    EXPECT_TRUE(ready) << titles() << statuses();
    return ready ? agent->panel_id : -1;
  }
  std::optional<std::string> body_with(std::string_view title, std::initializer_list<std::string_view> parts) {
    std::optional<std::string> body;
    eventually([&] {
      auto p = titled(title);
      if (p && std::ranges::all_of(parts, [&](auto part) { return p->body.find(part) != std::string::npos; }))
        body = p->body;
      return body.has_value();
    });
    return body;
  }
  // Clicks the newest button the app drew on the panel: its hitbox payload comes back as the
  // panel's exec word, as the desktop sends it.
  void click(std::int64_t panel_id) {
    std::optional<std::string> payload;
    for (auto& c : tap_->of<req::Put_canvas>()) {
      if (c.panel_id != panel_id) continue;
      for (auto& prim : c.canvas.prims)
        if (auto* h = std::get_if<mox_workspace::canvas::Hitbox>(&prim); h && h->payload.starts_with("@ui:cb:"))
          payload = h->payload;
    }
    ASSERT_TRUE(payload) << "the app drew no button";
    exec(panel_id, *payload);
  }

  // The host's errors panel, whatever its title.
  bool node_errors_hold(std::string_view text) {
    return eventually([&] {
      for (auto& p : std::get<msg::Panels>(call(req::List_panels{})).panels)
        if (p.badge == "ERRORS" && p.body.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // The names of the node's Janet VMs, each between blanks, as a VM of the node lists them.
  std::string node_vms() {
    auto c = Node_client_link::connect(std::format("tcp://{}@127.0.0.1:{}", rj_token, port_));
    if (!c) return "(no link: " + c.error() + ")";
    auto& client = (*c)->client();
    constexpr std::string_view lister = "(defn names [] (each v (mox/ctl-vm-list (mox/ctl)) (prin \" \" (v :name))) (prin \" \"))";
    auto r = Node_rpc::janet_call(client, "app:vms.janet", "vms.janet", "@reload_raw", {std::string(lister)}, false);
    if (r) r = Node_rpc::janet_call(client, "app:vms.janet", "vms.janet", "names", {}, false);
    client.close();
    return r ? r->output : r.error().text;
  }
  // For a failure's message: the desktop's channels and the first texts of their newest frames.
  std::string frames_seen() {
    auto probe = Mox_native_core::Shm_chan::create();
    if (!probe) return "(no channel)";
    std::string out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(fs::path(probe->second).parent_path(), ec)) {
      auto name = e.path().filename().string();
      if (!name.starts_with(std::format("m-{}-", pid_))) continue;
      out += "\n" + name + ":";
      if (auto c = peek_frame(e.path())) {
        int n = 0;
        for (auto& prim : c->prims)
          if (auto* t = std::get_if<mox_workspace::canvas::Text>(&prim); t && n++ < 4) out += " [" + t->text + "]";
      }
    }
    return out;
  }
  // Whether a frame on one of the desktop's channels shows the text.
  bool frame_shows(std::string_view text) { return desktop_frame_shows(pid_, text); }
  int port_ = -1;
  std::optional<Child> node_;
};

TEST_F(RemoteJanetDesktop, ANodesLiveAppDrawsItsPanelTakesClicksAndReloadsOnPut) {
  auto file = open_node_file("counter.janet", remote_counter_app("Add"));
  ASSERT_GT(file, 0);
  exec(file, "Run");
  ASSERT_TRUE(body_with("Counter", {"count=0 ", "label=Add"})) << titles() << statuses();
  EXPECT_TRUE(status_seen("janet live app reloaded: @box:counter.janet → managing Counter")) << statuses();
  auto counter = titled("Counter")->panel_id;
  click(counter);
  ASSERT_TRUE(body_with("Counter", {"count=1 "})) << body_of(counter) << statuses();

  // An edit saved with Put goes to the node's file and into the running app, its count kept.
  auto edited = remote_counter_app("Plus");
  call(req::Set_body{file, edited, true, static_cast<std::int64_t>(edited.size())});
  exec(file, "Put");
  ASSERT_TRUE(body_with("Counter", {"count=1 ", "label=Plus"})) << body_of(counter) << statuses();
  EXPECT_EQ(commands_test::slurp(node_root() / "counter.janet"), edited);

  // A broken edit is reported and the old app runs on.
  auto broken = std::string("(defn render [] (mox/panel-upsert \"Counter\" :body \"broken\")\n(+ 1");
  call(req::Set_body{file, broken, true, static_cast<std::int64_t>(broken.size())});
  exec(file, "Put");
  ASSERT_TRUE(node_errors_hold("janet @box:counter.janet")) << titles() << statuses();
  click(counter);
  ASSERT_TRUE(body_with("Counter", {"count=2 ", "label=Plus"})) << body_of(counter);
}

TEST_F(RemoteJanetDesktop, ANodesGameSendsItsFramesToTheDesktopAndTheNodesMonitorListsItsProcesses) {
  auto file = open_node_file("notes.txt", "notes\n");
  ASSERT_GT(file, 0);
  exec(file, "+Game");
  auto game = wait_titled("@box:+Game");
  ASSERT_TRUE(game) << titles() << statuses();
  EXPECT_EQ(game->badge, "SHM 60FPS");

  // What the node's game VM draws reaches the desktop's end of the panel's frame channel.
  ASSERT_TRUE(frame_shows("HOLLIN INTERCEPTOR · JANET SHM FAST LANE"))
      << "no frame of the node's game\n" << statuses() << titles() << "\nnode VMs:" << node_vms() << frames_seen()
      << "\nattach requests: " << tap_->of<req::Attach_shm>().size();
  // The game's VM on the node is numbered by the desktop's panel id; closing the panel stops it.
  const auto vm = std::format(" __game_{} ", game->panel_id);
  EXPECT_NE(node_vms().find(vm), std::string::npos) << node_vms();
  exec(game->panel_id, "Reset");
  call(req::Close_panel{game->panel_id});
  ASSERT_TRUE(eventually([&] { return !titled("@box:+Game"); }));
  EXPECT_TRUE(eventually([&] { return node_vms().find(vm) == std::string::npos; })) << node_vms();

  exec(file, "+Atop");
  auto atop = wait_titled("@box:+Atop");
  ASSERT_TRUE(atop) << titles() << statuses();
  EXPECT_EQ(atop->badge, "ATOP");
  // The monitor runs here and draws the node's report: a frame with its header means the node
  // answered.
  EXPECT_TRUE(frame_shows("ATOP · ")) << statuses();
  EXPECT_FALSE(titled("+Errors")) << body_of(titled("+Errors")->panel_id);
}

TEST_F(RemoteJanetDesktop, AStandInClaudeOnTheNodeStreamsIntoTheAgentPanelStopsAndEndsWithThePanel) {
  auto file = open_node_file("notes.txt", "notes\n");
  ASSERT_GT(file, 0);
  auto id = open_agent_panel(file, "+Agent");
  ASSERT_GT(id, 0);
  auto ask = [&](std::string_view prompt) {
    auto body = body_of(id) + std::string(prompt);
    call(req::Set_body{id, body, false, static_cast<std::int64_t>(body.size())});
    exec(id, "Send");
  };
  // The node's script lifts the busy mark through the bridge once the turn is over, after its
  // closing prompt: a prompt or a Clear sent before that is refused as the panel being busy.
  auto idle = [&] {
    std::optional<bool> busy;
    for (auto& b : tap_->of<req::Set_busy>())
      if (b.panel_id == id) busy = b.busy;
    return busy == false;
  };
  auto ended_with = [&](std::string_view text) {
    return eventually([&] {
      auto b = body_of(id);
      return count_of(b, text) >= 1 && b.ends_with(">>> ") && b.rfind(text) < b.rfind(">>> ") && idle();
    });
  };

  ask("hello there");
  ASSERT_TRUE(ended_with("echo: hello there (turn 1)")) << body_of(id) << statuses();
  EXPECT_TRUE(status_seen("agent://claude streaming on [127.0.0.1:")) << statuses();
  EXPECT_TRUE(fs::exists(node_dir() / "claude.args")) << "the agent ran on the node";

  ask("slow");
  ASSERT_TRUE(eventually([&] { return body_of(id).find("slow-start\n") != std::string::npos; }))
      << body_of(id) << statuses();
  exec(id, "Stop");
  ASSERT_TRUE(ended_with("slow-start\n[stopped]")) << body_of(id) << statuses();
  EXPECT_TRUE(status_seen("stopping janet agent turn in ")) << statuses();

  exec(id, "Clear");
  ASSERT_TRUE(eventually([&] { return body_of(id) == "[media #0]\n>>> "; })) << body_of(id);

  // Closing the panel ends the node's turn VM and the command line it kept for the next turn.
  ask("again");
  ASSERT_TRUE(ended_with("echo: again (turn 1)")) << body_of(id) << statuses();
  const std::string cli = (node_dir() / "bin/claude").string();
  auto running = [&] { return agent_test::descendants_running({cli}); };
  ASSERT_EQ(running().size(), 1u) << agent_test::lines_of(running());
  ASSERT_NE(node_vms().find(" __agent_"), std::string::npos) << node_vms();
  call(req::Close_panel{id});
  EXPECT_TRUE(eventually([&] { return node_vms().find(" __agent_") == std::string::npos; })) << node_vms();
  EXPECT_TRUE(eventually([&] { return running().empty(); })) << agent_test::lines_of(running());
}

// The offline agent on the node: `mox local-acp` of the node's own program on the real model
// server with the tiny model. Closing the panel leaves neither running on the node.
class RemoteLocalAgentDesktop : public RemoteJanetDesktop {
 protected:
  void SetUp() override {
    if (!Srv_common::find_executable("llama-server")) GTEST_SKIP() << "llama-server is not installed";
    if (!agent_test::write_tiny_model(models_.path() + "/tiny.gguf"))
      GTEST_SKIP() << "the gguf Python package could not write the test model";
    RemoteJanetDesktop::SetUp();
  }
  void prepare_node(std::vector<std::string>& env) override {
    // The agent program starts the offline agent as `mox local-acp`, found on the node's PATH.
    fs::create_symlink(MOX_BINARY_DIR + "/bin/mox-node", node_dir() / "bin/mox");
    for (std::string e : {"MOX_MODELS_DIR=" + models_.path(), std::string("MOX_LOCAL_CTX=2048"),
                          std::string("MOX_LOCAL_THREADS=2"), std::string("MOX_LOCAL_MAX_TOKENS=24")})
      env.push_back(e);
  }
  srv_test::Temp_dir models_;
};

TEST_F(RemoteLocalAgentDesktop, ClosingTheAgentPanelEndsTheNodesOfflineAgentAndItsModelServer) {
  auto file = open_node_file("notes.txt", "notes\n");
  ASSERT_GT(file, 0);
  const auto id = open_agent_panel(file, "+Agent:mox-local");
  ASSERT_GT(id, 0);
  auto body = body_of(id) + "hello";
  call(req::Set_body{id, body, false, static_cast<std::int64_t>(body.size())});
  exec(id, "Send");
  ASSERT_TRUE(eventually(
      [&] {
        auto b = body_of(id);
        auto head = b.find("[mox-local \u00b7 ACP]:\n");
        return head != std::string::npos && b.ends_with(">>> ") && b.rfind(">>> ") > head;
      },
      std::chrono::seconds(180)))
      << body_of(id) << statuses();
  auto running = [] { return agent_test::descendants_running({"local-acp", "llama-server"}); };
  auto runs = [&](std::string_view what) {
    auto all = running();
    return std::ranges::any_of(all, [&](auto& p) { return p.find(what) != std::string::npos; });
  };
  ASSERT_TRUE(runs("local-acp") && runs("llama-server")) << "the agent and its model server stay for the next turn\n"
                                                         << agent_test::lines_of(running());

  call(req::Close_panel{id});
  EXPECT_TRUE(eventually([&] { return running().empty(); }, std::chrono::seconds(60)))
      << "still running after the panel closed:\n"
      << agent_test::lines_of(running());
}

}  // namespace

namespace {

// The real node's link, offered as one that only its owner's thread may use.
std::shared_ptr<Node_client_link::Link> owner_only(Node_client_link::Link& real, const std::string& endpoint) {
  auto l = std::make_shared<Node_rpc::NodeLink>(*real.client().link());
  l->thread_safe = false;
  return std::make_shared<Node_client_link::Link>(std::shared_ptr<Node_rpc::NodeClient>(Node_rpc::make_client(l)),
                                                  endpoint);
}

// The desktop's panels and its +Errors, as `mox panel` prints them, for a failure's message.
std::string desktop_says(const std::string& mox, const std::string& addr) {
  std::string out;
  for (std::string cmd : {"panel list", "panel get +Errors"}) {
    auto line = "'" + mox + "' " + cmd + " --sock '" + addr + "' 2>&1";
    if (FILE* f = ::popen(line.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      ::pclose(f);
    }
  }
  return out;
}

// A node link that only the desktop's loop may use: the daemon's host workers hand their node
// calls to that loop through the host's bridge, so a node game runs only while the daemon is
// pumped; a daemon that stops answers the worker still waiting there instead of hanging on it.
TEST(RemoteJanetBridge, AnOwnerOnlyNodeLinkIsUsedWhereTheDaemonIsPumped) {
  const std::string mox = MOX_BINARY_DIR + "/bin/mox";
  const std::string node_bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(mox) || !fs::exists(node_bin)) GTEST_SKIP() << "mox or mox-node is not built";
  srv_test::Temp_dir tmp;
  const fs::path dir = tmp.path();
  const fs::path desk = dir / "desk", node_root = dir / "node";
  fs::create_directories(desk / "home");
  fs::create_directories(node_root);
  const int port = Tcp_node::free_port();
  Child node({node_bin, "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--token", std::string(rj_token), "--root",
              node_root.string(), "--writable"},
             {"HOME=" + (dir / "nodehome").string()});
  ASSERT_EQ(Child_start::wait_ready(node.pid, [&] { return Tcp_node::port_open(port); }), "")
      << "mox-node did not listen";
  const auto endpoint = std::format("tcp://{}@127.0.0.1:{}", rj_token, port);
  auto real = Node_client_link::connect(endpoint);
  ASSERT_TRUE(real) << real.error();
  auto link = owner_only(**real, endpoint);

  const pid_t desktop = ::fork();
  if (desktop == 0) {
    ::setenv("HOME", (desk / "home").c_str(), 1);
    ::setenv("MOX_SETTINGS_FILE", (desk / "settings.cfg").c_str(), 1);
    ::setenv("MOX_NO_WORKSPACE_DAEMON", "1", 1);
    ::unsetenv("MOX_SOCK");
    ::execl(mox.c_str(), "mox", "desktop", "--headless", "--root", desk.c_str(), nullptr);
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{desktop};
  ASSERT_EQ(Child_start::wait_ready(desktop, [&] { return fs::exists(desk / ".mox_sock"); }), "")
      << "the desktop did not start";
  std::string addr;
  std::getline(std::ifstream(desk / ".mox_sock"), addr);
  auto daemon = Workspace_daemon::start_workspace_daemon({.settings_path = (desk / "settings.cfg").string(),
                                                          .ui_addr = addr,
                                                          .root = desk.string(),
                                                          .primary_remote = link});
  ASSERT_TRUE(eventually([&] { return Workspace_daemon::is_daemon_seeded(*daemon); }, srv_test::start_limit));
  auto game = [&] {
    auto line = "'" + mox + "' panel exec --sock '" + addr + "' '+Game' >/dev/null";
    return std::system(line.c_str());
  };
  ASSERT_EQ(game(), 0);
  EXPECT_TRUE(desktop_frame_shows(desktop, "HOLLIN INTERCEPTOR · JANET SHM FAST LANE",
                                  [&] { Workspace_daemon::pump_workspace_daemon(*daemon); }))
      << "the node's game did not draw while the daemon was pumped; the desktop shows:\n"
      << desktop_says(mox, addr);

  // Nobody pumps now: the second game's load waits in the bridge until the daemon stops.
  ASSERT_EQ(game(), 0);
  Workspace_daemon::stop_workspace_daemon(*daemon);
  daemon.reset();
}

}  // namespace
