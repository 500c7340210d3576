// Remote hosts from the words: the texts Connect takes apart, and a real `mox desktop --headless`
// with the workspace daemon attached through a tap, connecting a real `mox-node serve` on loopback,
// opening its files, running a job there, failing to upgrade it, disconnecting and reconnecting.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "reply_limit.hpp"
#include "child_start.hpp"
#include "desktop_tap.hpp"
#include "env_guard.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_node_srv/commands/exec_dispatch.hpp"
#include "mox_node_srv/commands/host_words.hpp"
#include "mox_node_srv/commands/ui_bridge.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/node_rpc/link_token.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "node_child.hpp"
#include "srv_common_fixture.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::eventually;
using Mox_test::slurp;

TEST(CommandsHostWords, ConnectTextsSplitIntoAliasAndEndpoint) {
  struct Case {
    std::string_view text;
    std::optional<std::string> alias;
    std::string endpoint;
  };
  const Case cases[] = {
      {"  tcp://tok@h:1  ", std::nullopt, "tcp://tok@h:1"},
      {"connect box=tcp://h:1", "box", "tcp://h:1"},
      {"CONNECT  My.Box = quic://t@h:9", "my-box", "quic://t@h:9"},
      // A "=" after a ":" or a "/" is part of the endpoint (a query value), not an alias.
      {"ssh://me@h/p?session=a", std::nullopt, "ssh://me@h/p?session=a"},
      {"dir/x=ssh://me@h", std::nullopt, "dir/x=ssh://me@h"},
      {"=tcp://h:1", std::nullopt, "=tcp://h:1"},
      {"local=tcp://h:1", "remote", "tcp://h:1"},
  };
  for (const auto& c : cases) {
    auto r = Daemon_apps::parse_alias_and_endpoint(c.text);
    EXPECT_EQ(r.alias, c.alias) << c.text;
    EXPECT_EQ(r.endpoint, c.endpoint) << c.text;
  }
}

TEST(CommandsHostWords, EndpointsKeepTheirFormUnlessTheyAreABareSshHost) {
  for (std::string_view kept : {"", "ssh://user@host/project", "tcp://a:1", "TCP://a:1", "quic://t@h:4433", "host:2222",
                                "[::1]:7000", "localhost", "LocalHost", "127.0.0.1", "[::1]", "me@box", "ssh://box"})
    EXPECT_EQ(Daemon_apps::normalize_connect_endpoint(kept), kept) << kept;
  EXPECT_EQ(Daemon_apps::normalize_connect_endpoint("  tcp://a:1 "), "tcp://a:1");
  // No digits after the colon: not a port, so an SSH target.
  for (std::string_view bare : {"box", "box:", "box.example"}) {
    auto ep = Daemon_apps::normalize_connect_endpoint(bare);
    EXPECT_TRUE(ep.starts_with("ssh://")) << bare << " -> " << ep;
  }
}

TEST(CommandsHostWords, TagLeadingTokenIsReplacedInPlaceOrPrefixed) {
  struct Case {
    std::string_view tag, token, want;
  };
  const Case cases[] = {
      {"notes.md  Del | Put", "@box:notes.md", "@box:notes.md  Del | Put"},
      {"\t notes.md Put", "@box:notes.md", "\t @box:notes.md Put"},
      {"notes.md Put", "notes.md", "notes.md Put"},
      {"", "x", ""},
      {"'my notes.md'  Put", "@box:my notes.md", "'@box:my notes.md'  Put"},
  };
  for (const auto& c : cases) EXPECT_EQ(Daemon_apps::replace_tag_leading_token(c.tag, c.token), c.want) << c.tag;
}

// What the dispatcher hands the host words, recorded as "route(argument)".
class Host_routes final : public Daemon_events::Exec_ops {
 public:
  std::vector<std::string> calls;
  std::optional<Panel_ipc::PanelSnapshot> get_panel(std::int64_t) override { return std::nullopt; }
  Daemon_core::Panel_context context_of(const std::optional<Panel_ipc::PanelSnapshot>&) override {
    return {"ctxhost", ".", "/w"};
  }
  bool offer_live_app(const Panel_ipc::PanelSnapshot&, int, const std::vector<std::string>&) override { return false; }
  bool offer_domain_vm(const Panel_ipc::PanelSnapshot&, int, const std::vector<std::string>&) override { return false; }
  void not_available(std::string_view w) override { calls.push_back("not_available(" + std::string(w) + ")"); }
  void set_status(std::string_view) override {}
  void open_errors_panel(std::string_view, std::string_view) override {}
  void run_cells(const std::optional<std::string>&, const Daemon_events::Exec_frame&) override {}
  void run_all_cells(const std::optional<std::string>&, const Daemon_events::Exec_frame&) override {}
  void job_logs(const std::optional<std::string>&, const Daemon_events::Exec_frame&) override {}
  void bg_job(const Daemon_events::Exec_frame&, std::string_view) override {}
  void atop_keyword(std::int64_t, std::string_view) override {}
  void shell_job(const Daemon_events::Exec_frame&, const Daemon_events::Shell_form&) override {}
  void connect_host(std::string_view t) override { calls.push_back("connect(" + std::string(t) + ")"); }
  void connect_endpoint(std::string_view e) override { calls.push_back("endpoint(" + std::string(e) + ")"); }
  void disconnect_host(std::string_view a) override { calls.push_back("disconnect(" + std::string(a) + ")"); }
  void upgrade_node(const std::optional<std::string>& host, const Daemon_events::Exec_frame&, std::string_view t) override {
    calls.push_back("upgrade(" + host.value_or("-") + "," + std::string(t) + ")");
  }
  // A host is named as "@name[:path]".
  std::pair<std::optional<std::string>, std::string> split_host_spec(std::string_view t) override {
    if (!t.starts_with('@')) return {std::nullopt, std::string(t)};
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return {std::string(t.substr(1)), "."};
    return {std::string(t.substr(1, colon - 1)), std::string(t.substr(colon + 1))};
  }
  std::pair<std::optional<std::string>, std::string> parse_host_and_target(std::string_view t) override {
    return split_host_spec(t);
  }
};

TEST(CommandsHostWords, TheDispatcherHandsHostWordsTheirTextSelectionOrContextHost) {
  struct Case {
    std::string cmd, arg, sel;
    std::string want;
  };
  const Case cases[] = {
      {"Connect", "box=tcp://h:1", "", "connect(box=tcp://h:1)"},
      {"Connect", "", "  tcp://sel:2 ", "connect(tcp://sel:2)"},
      {"Connect", "", "", "connect()"},
      {"Disconnect", "@Box", "", "disconnect(@Box)"},
      {"Disconnect", "", " far ", "disconnect(far)"},
      {"Disconnect", "", "", "disconnect(ctxhost)"},
      {"UpgradeNode", "", "", "upgrade(-,)"},
      {"UpgradeNode", "@box", "", "upgrade(box,)"},
      {"UpgradeNode", "@box:/opt/mox-node", "", "upgrade(box,/opt/mox-node)"},
      {"Dir", "tcp://t@h:1", "", "endpoint(tcp://t@h:1)"},
      {"NewTree", "QUIC://h:4433", "", "endpoint(QUIC://h:4433)"},
      {"Tree", "me@box", "", "endpoint(me@box)"},
      {"Dir", "src", "", "not_available(Dir)"},
  };
  for (const auto& c : cases) {
    Host_routes ops;
    Daemon_events::handle_exec(ops, Panel_ipc::msg::Exec_event{std::nullopt, c.cmd, c.arg, c.sel, 0, 0});
    ASSERT_EQ(ops.calls.size(), 1u) << c.cmd << " " << c.arg;
    EXPECT_EQ(ops.calls.front(), c.want) << c.cmd << " " << c.arg << " / " << c.sel;
  }
}

constexpr std::string_view hw_token = "hw-tok";

// A desktop started by the test, with or without its own workspace daemon.
struct Desktop_proc {
  pid_t pid = -1;
  std::string addr;
  // Empty once the desktop is up, else why it is not.
  std::string start(const fs::path& root, bool own_daemon, const std::vector<std::string>& extra) {
    const std::string mox = MOX_BINARY_DIR + "/bin/mox";
    pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", (root / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
      if (own_daemon) ::unsetenv("MOX_NO_WORKSPACE_DAEMON");
      else ::setenv("MOX_NO_WORKSPACE_DAEMON", "1", 1);
      ::unsetenv("MOX_SOCK");
      ::unsetenv("MOX_NODE_TOKEN");
      std::vector<std::string> argv = {mox, "desktop", "--headless", "--root", root.string()};
      argv.insert(argv.end(), extra.begin(), extra.end());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(mox.c_str(), args.data());
      ::_exit(127);
    }
    auto why = Child_start::wait_ready(pid, [&] { return fs::exists(root / ".mox_sock"); });
    if (why.empty()) std::getline(std::ifstream(root / ".mox_sock"), addr);
    return why;
  }
  ~Desktop_proc() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};

class HostWordsDesktop : public testing::Test {
 protected:
  void SetUp() override {
    mox_ = MOX_BINARY_DIR + "/bin/mox";
    const std::string node = MOX_BINARY_DIR + "/bin/mox-node";
    if (!fs::exists(mox_) || !fs::exists(node)) GTEST_SKIP() << "mox or mox-node is not built";
    fs::create_directories(root() / "home");
    fs::create_directories(node_root() / "sub");
    std::ofstream(node_root() / "hello.txt") << "hello from the node\n";
    // The links' tokens are kept in the test's own private directory.
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    runtime_.emplace("XDG_RUNTIME_DIR", dir_ / "run");
    port_ = Tcp_node::free_port();
    node_.emplace(std::vector<std::string>{node, "serve", "--listen", "127.0.0.1:" + std::to_string(port_), "--token",
                                           std::string(hw_token), "--root", node_root().string(), "--writable"},
                  std::vector<std::string>{});
    ASSERT_EQ(Child_start::wait_ready(node_->pid, [&] { return Tcp_node::port_open(port_); }), "")
        << "mox-node did not listen";
  }
  void TearDown() override {
    if (daemon_) Workspace_daemon::stop_workspace_daemon(*daemon_);
    daemon_.reset();
    tap_.reset();
    desktop_.reset();
    node_.reset();
  }
  fs::path root() const { return dir_ / "desk"; }
  fs::path node_root() const { return dir_ / "node"; }
  std::string endpoint() const { return std::format("tcp://{}@127.0.0.1:{}", hw_token, port_); }
  std::string shown_endpoint() const { return std::format("tcp://127.0.0.1:{}", port_); }

  // A desktop without its own daemon, and the daemon under test attached through the tap.
  void start_tapped() {
    desktop_.emplace();
    ASSERT_EQ(desktop_->start(root(), false, {}), "") << "the desktop did not start";
    tap_.emplace(desktop_->addr);
    daemon_ = Workspace_daemon::start_workspace_daemon(Workspace_daemon::Start_options{
        .settings_path = (root() / "settings.cfg").string(), .ui_addr = tap_->addr(), .root = root().string()});
    ASSERT_TRUE(eventually([&] { return Workspace_daemon::is_daemon_seeded(*daemon_); }, srv_test::start_limit));
    connect_user();
  }
  void connect_user() {
    auto c = Ipc::connect(desktop_->addr);
    ASSERT_TRUE(c);
    user_ = *c;
  }

  Panel_ipc::PanelIpcMessage call(const Panel_ipc::PanelIpcRequest& q) {
    auto r = Panel_ipc::call_sync(user_, q, Test_waits::reply_limit_ms);
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  std::vector<Panel_ipc::PanelSnapshot> panels() { return std::get<msg::Panels>(call(req::List_panels{})).panels; }
  std::optional<Panel_ipc::PanelSnapshot> panel_with(std::string_view body_part) {
    for (auto& p : panels())
      if (p.body.find(body_part) != std::string::npos) return p;
    return std::nullopt;
  }
  void exec(std::optional<std::int64_t> panel_id, const std::string& cmd) {
    auto line = "'" + mox_.string() + "' panel exec --sock '" + desktop_->addr + "' " +
                (panel_id ? "-p " + std::to_string(*panel_id) + " " : "") + "'" + cmd + "' >/dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  bool status_seen(const std::function<bool(const std::string&)>& pred) {
    return eventually([&] { return std::ranges::any_of(tap_->of<req::Set_status>(), [&](auto& s) { return pred(s.text); }); });
  }
  bool status_is(std::string_view text) {
    return status_seen([&](const std::string& s) { return s == text; });
  }
  std::string statuses() {
    std::string all;
    for (auto& s : tap_->of<req::Set_status>()) all += s.text + "\n";
    return all;
  }

  srv_test::Temp_dir dir_;
  std::optional<Env> runtime_;
  fs::path mox_;
  int port_ = -1;
  std::optional<Child> node_;
  std::optional<Desktop_proc> desktop_;
  std::optional<Desktop_tap::Tap> tap_;
  Workspace_daemon::Handle_ptr daemon_;
  Ipc::Conn user_;
};

TEST_F(HostWordsDesktop, ConnectOpensTheNodeRunsAJobThereDisconnectsAndReconnectsFromTheSavedHost) {
  ASSERT_NO_FATAL_FAILURE(start_tapped());
  exec(std::nullopt, "Connect box=" + endpoint());
  ASSERT_TRUE(status_is(std::format("connecting to @box ({}) in background...", shown_endpoint()))) << statuses();
  ASSERT_TRUE(status_seen([](auto& s) { return s.starts_with("connected @box → "); })) << statuses();
  EXPECT_TRUE(statuses().find(hw_token) == std::string::npos) << "the token reached the status line";

  // The node's root opens as a tree, its entries listed from the node.
  ASSERT_TRUE(eventually([&] { return panel_with("hello.txt") && panel_with("sub"); })) << "no tree of the node";
  auto saved = Workspace_cfg::load((root() / "settings.cfg").string()).saved_hosts;
  EXPECT_TRUE(std::ranges::count(saved, Workspace_cfg::SavedHost{"box", shown_endpoint()}) == 1) << "the host is saved";

  // What scripts see of the hosts: how each is reached, and the local multiplexer's build.
  ASSERT_TRUE(daemon_->ctl_addr);
  std::ofstream(root() / "hosts.janet")
      << "(each h ((mox/hosts) :connected) (print (h :alias) \" \" (h :transport) \" \" (if (empty? (h :build-id)) \"no-build\" \"build\")))\n";
  auto hosts_seen = [&] {
    std::string out;
    const auto cmd = std::format("cd '{}' && MOX_CTL_SOCK='{}' '{}' janet run hosts.janet 2>&1", root().string(),
                                 *daemon_->ctl_addr, mox_.string());
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  };
  const auto hosts = hosts_seen();
  EXPECT_NE(hosts.find("local local build\n"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find("box tcp "), std::string::npos) << hosts;

  // The shipped apps show the host they were asked for.
  exec(std::nullopt, "Git @box");
  EXPECT_TRUE(eventually([&] { return panel_with("[+Git · box]").has_value(); })) << statuses();
  exec(std::nullopt, "Keyring @box");
  EXPECT_TRUE(eventually([&] { return panel_with("[+Keyring · box]").has_value(); })) << statuses();

  // A second connect to the same node is the same host.
  exec(std::nullopt, "Connect " + endpoint());
  EXPECT_TRUE(status_is(std::format("already connected to @box ({})", shown_endpoint()))) << statuses();

  exec(std::nullopt, "Open @box:hello.txt");
  ASSERT_TRUE(eventually([&] { return panel_with("hello from the node").has_value(); })) << statuses();
  auto file = *panel_with("hello from the node");

  // A job started from the node's panel runs in the node's root.
  exec(file.panel_id, "Bg pwd > where.txt");
  ASSERT_TRUE(eventually([&] { return fs::exists(node_root() / "where.txt"); })) << statuses();
  EXPECT_FALSE(fs::exists(root() / "where.txt"));

  // A TCP node serves its multiplexer in-process: the upgrade is refused by the node, and said so.
  exec(file.panel_id, "UpgradeNode");
  EXPECT_TRUE(status_seen([](auto& s) { return s.starts_with("UpgradeNode error: "); })) << statuses();
  exec(std::nullopt, "UpgradeNode @local");
  EXPECT_TRUE(status_is(Daemon_apps::upgrade_local_refused)) << statuses();

  exec(std::nullopt, "Disconnect @Box");
  ASSERT_TRUE(status_is("disconnected @box (saved in +Settings)")) << statuses();
  exec(std::nullopt, "Disconnect box");
  EXPECT_TRUE(status_is("host not connected: @box")) << statuses();
  exec(std::nullopt, "Disconnect local");
  EXPECT_TRUE(status_is(Daemon_apps::local_always_active)) << statuses();

  // A word naming the saved host connects it again.
  tap_->clear();
  exec(std::nullopt, "Open @box:hello.txt");
  EXPECT_TRUE(status_seen([](auto& s) { return s.starts_with("connected @box → "); })) << statuses();

  // And a tree of the saved host opens once it has connected.
  std::ofstream(node_root() / "sub" / "inner.txt") << "in the sub directory\n";
  exec(std::nullopt, "Disconnect box");
  ASSERT_TRUE(status_is("disconnected @box (saved in +Settings)")) << statuses();
  tap_->clear();
  exec(std::nullopt, "Dir @box:sub");
  EXPECT_TRUE(eventually([&] { return panel_with("inner.txt").has_value(); })) << statuses();
}

// A token typed with Connect into the desktop's tag is read once: it leaves the tag, a dump of the
// desktop and the settings, and waits in the 0600 link-token file, from which the saved host
// connects again.
TEST_F(HostWordsDesktop, ATokenTypedWithConnectStaysOutOfTheTagTheDumpAndTheSettings) {
  ASSERT_NO_FATAL_FAILURE(start_tapped());
  const std::string word = "Connect box=" + endpoint();
  call(req::Restore_desktop{false, Panel_ipc::Theme::Dark, 0, "Apps  New  Exit | " + word, 0.0});
  exec(std::nullopt, word);
  ASSERT_TRUE(status_seen([](auto& s) { return s.starts_with("connected @box → "); })) << statuses();
  const auto sys_tag = std::get<msg::Desktop_state>(call(req::Get_desktop_state{})).state.sys_tag;
  EXPECT_EQ(sys_tag, "Apps  New  Exit | Connect box=" + shown_endpoint());

  const fs::path dump = dir_ / "desk.dump";
  exec(std::nullopt, "Dump " + dump.string());
  ASSERT_TRUE(eventually([&] { return fs::exists(dump); })) << statuses();
  for (const fs::path& f : {dump, root() / "settings.cfg"}) {
    SCOPED_TRACE(f.string());
    const std::string text = slurp(f);
    EXPECT_EQ(text.find(hw_token), std::string::npos) << text;
    EXPECT_NE(text.find(shown_endpoint()), std::string::npos) << text;
  }
  EXPECT_EQ(statuses().find(hw_token), std::string::npos) << statuses();

  const auto kept = Node_rpc::link_token_path(false, "127.0.0.1", port_);
  ASSERT_TRUE(kept);
  struct stat st{};
  ASSERT_EQ(::stat(kept->c_str(), &st), 0) << *kept;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(*kept), std::string(hw_token) + "\n");

  exec(std::nullopt, "Disconnect box");
  ASSERT_TRUE(status_is("disconnected @box (saved in +Settings)")) << statuses();
  tap_->clear();
  exec(std::nullopt, "Open @box:hello.txt");
  EXPECT_TRUE(status_seen([](auto& s) { return s.starts_with("connected @box → "); })) << statuses();
  EXPECT_TRUE(eventually([&] { return panel_with("hello from the node").has_value(); })) << statuses();
}

TEST_F(HostWordsDesktop, AFailedConnectIsReportedWithoutItsTokenAndLeavesNoHost) {
  ASSERT_NO_FATAL_FAILURE(start_tapped());
  const int closed = Tcp_node::free_port();
  exec(std::nullopt, std::format("Connect far=tcp://{}@127.0.0.1:{}", hw_token, closed));
  const auto want = std::format("connect @far (tcp://127.0.0.1:{}) failed: ", closed);
  ASSERT_TRUE(status_seen([&](auto& s) { return s.starts_with(want); })) << statuses();
  EXPECT_TRUE(statuses().find(hw_token) == std::string::npos) << statuses();
  ASSERT_TRUE(eventually([&] { return panel_with(std::format("connect @far (tcp://127.0.0.1:{}) failed:\n", closed)).has_value(); }))
      << "+Errors holds the failure";
  exec(std::nullopt, "Connect");
  EXPECT_TRUE(status_is(Daemon_apps::connect_usage)) << statuses();
  exec(std::nullopt, "Disconnect far");
  EXPECT_TRUE(status_is("host not connected: @far")) << statuses();
}

// A Disconnect that comes while the connect's tree is still opening leaves the host disconnected:
// the tree's program finds the host gone and says so, instead of opening the path, which would
// connect the saved host again.
TEST_F(HostWordsDesktop, ADisconnectWhileTheTreeOfTheConnectOpensIsKept) {
  ASSERT_NO_FATAL_FAILURE(start_tapped());
  // The daemon says "connected" just before it asks the tree program for the node's root: the
  // Disconnect is queued for it then, ahead of the tree program's first look at the host.
  auto armed = std::make_shared<std::atomic<bool>>(true);
  tap_->on_request([armed, tap = &*tap_](const Panel_ipc::PanelIpcRequest& q) {
    auto* s = std::get_if<req::Set_status>(&q);
    if (!s || !s->text.starts_with("connected @box → ") || !armed->exchange(false)) return;
    tap->send_event(msg::Exec_event{std::nullopt, "Disconnect", "box", "", 0, 0});
  });
  exec(std::nullopt, "Connect box=" + endpoint());
  ASSERT_TRUE(status_is("disconnected @box (saved in +Settings)")) << statuses();
  tap_->on_request({});
  // The tree program ends its open one way or the other: it found the host gone, it had listed
  // the root before the Disconnect came, or it reached for the host again.
  std::string outcome;
  ASSERT_TRUE(eventually([&] {
    auto all = tap_->of<req::Set_status>();
    auto from = std::ranges::find_if(all, [](auto& s) { return s.text == "disconnected @box (saved in +Settings)"; });
    for (auto it = from; it != all.end(); ++it)
      if (it->text == "tree: host not connected: @box" || it->text.starts_with("tree → ") ||
          it->text.starts_with("connecting to @box")) {
        outcome = it->text;
        return true;
      }
    return false;
  })) << statuses();
  EXPECT_FALSE(outcome.starts_with("connecting to @box")) << "connected again:\n" << statuses();
  exec(std::nullopt, "Disconnect box");
  EXPECT_TRUE(status_is("host not connected: @box")) << statuses();
}

// The program runs on the node under its multiplexer; its panel requests cross the node's UI
// bridge to the desktop. It opens a panel with a shared-memory canvas, tries a local panel and the
// clipboard, and waits for a click on its canvas.
constexpr std::string_view node_program = R"((def local-id (scan-number (last mox/args)))
(def c (mox/ipc-connect))
(def id (mox/panel-open :title "NodeApp" :badge "NODE APP" :body "drawn on the node\n" :track false :conn c))
(mox/ipc-put-canvas c id 7 (mox/canvas 32 16))
(mox/ipc-set-busy c id true)
(def att (mox/ipc-attach-shm c id))
(def ch (mox/shm-open (att :shm-name)))
(defn refused [f] (try (do (f) "accepted") ([e] (string e))))
(def on-local (refused |(mox/ipc-set-body c local-id "taken over" false 0)))
(def clip (refused |(mox/ipc-get-clipboard c)))
(def word (refused |(mox/ipc-trigger-exec c "Bg touch taken.txt" local-id)))
(def bare-word (refused |(mox/ipc-trigger-exec c "Bg touch taken.txt")))
(def own (refused |(mox/ipc-set-body c id "still mine\n" false 0)))
(spit "bridge.txt" (string id "\n" on-local "\n" clip "\n" word "\n" bare-word "\n" own "\n"))
(var click nil)
(for i 0 6000
  (mox/shm-publish ch (mox/canvas 64 32))
  (def ev (mox/shm-poll-input ch))
  (when (and ev (= (ev :kind) :mouse-down)) (set click ev) (break))
  (os/sleep 0.01))
(when click (spit "clicked.txt" (string (click :kind) " " (click :x) " " (click :y))))
)";

TEST_F(HostWordsDesktop, ANodeProgramDrawsAPanelAndCanvasTakesItsClicksAndIsKeptToItsHostsPanels) {
  ASSERT_NO_FATAL_FAILURE(start_tapped());
  exec(std::nullopt, "Connect box=" + endpoint());
  ASSERT_TRUE(status_seen([](auto& s) { return s.starts_with("connected @box → "); })) << statuses();
  exec(std::nullopt, "Open @box:hello.txt");
  ASSERT_TRUE(eventually([&] { return panel_with("hello from the node").has_value(); })) << statuses();
  auto file = *panel_with("hello from the node");
  auto opened = call(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "", Panel_ipc::PanelAccent::Neutral,
                                     Panel_ipc::PanelMode::Prose, "LocalNotes  Del | ", "local only\n", false});
  auto local_id = std::get<msg::Opened>(opened).panel_id;

  std::ofstream(node_root() / "prog.janet") << node_program;
  exec(file.panel_id, std::format("Bg {} janet run prog.janet {} 2> prog.err", mox_.string(), local_id));
  ASSERT_TRUE(eventually([&] { return slurp(node_root() / "bridge.txt").ends_with("\n"); }))
      << statuses() << slurp(node_root() / "prog.err");
  auto report = slurp(node_root() / "bridge.txt");
  EXPECT_NE(report.find(std::format("panel {} is not a panel of @box", local_id)), std::string::npos) << report;
  EXPECT_NE(report.find("the desktop clipboard is not readable from a program on @box"), std::string::npos) << report;
  const std::string no_words = "a program on @box cannot run words outside its own host's panels";
  EXPECT_NE(report.find(no_words + "\n" + "mox/ipc: " + no_words), std::string::npos) << report;
  // Refused before the desktop saw them: no word ran anywhere.
  EXPECT_FALSE(fs::exists(root() / "taken.txt") || fs::exists(node_root() / "taken.txt"));
  EXPECT_NE(report.find("\naccepted\n"), std::string::npos) << "its own panel takes its requests: " << report;
  EXPECT_EQ(std::get<msg::Panel>(call(req::Get_panel{local_id})).panel.body, "local only\n");

  auto app = panel_with("still mine");
  ASSERT_TRUE(app) << "the node program's panel is on the desktop";
  EXPECT_EQ(app->title, "NodeApp");

  // The node's mirror of its panels keeps what the program put there: its canvas and busy mark.
  auto mirror = Node_client_link::connect(endpoint());
  ASSERT_TRUE(mirror) << mirror.error();
  EXPECT_TRUE(eventually([&] {
    auto session = (*mirror)->mux_get_session();
    if (!session) return false;
    return std::ranges::any_of(session->panels, [](auto& p) {
      return p.title == "NodeApp" && p.busy && std::ranges::any_of(p.outputs, [](auto& o) { return o.first == 7; });
    });
  })) << "the program's canvas and busy mark did not reach the node's panel mirror";
  (*mirror)->client().close();

  // The desktop's end of the canvas channel: it receives the program's frames, and an input event
  // pushed into it as the desktop does on a click reaches the program.
  auto probe = Mox_native_core::Shm_chan::create();
  ASSERT_TRUE(probe);
  const auto runtime = fs::path(probe->second).parent_path();
  const auto prefix = std::format("m-{}-", desktop_->pid);
  std::optional<Mox_native_core::Shm_chan::Chan> desk;
  std::optional<Mox_native_core::Shm_chan::Frame> frame;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(runtime, ec))
      if (e.path().filename().string().starts_with(prefix))
        if (auto ch = Mox_native_core::Shm_chan::open(e.path().string()))
          if (auto f = Mox_native_core::Shm_chan::acquire(*ch)) {
            frame = std::move(*f);
            desk = std::move(*ch);
            return true;
          }
    return false;
  })) << "no frame reached the desktop's channel";
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 32u);
  ASSERT_TRUE(Mox_native_core::Shm_chan::push_input(*desk, {.kind = 3, .x = 5, .y = 7, .buttons = 1}));
  EXPECT_TRUE(eventually([&] { return slurp(node_root() / "clicked.txt") == "mouse-down 5 7"; }))
      << statuses() << slurp(node_root() / "prog.err");
}

// A second build of the node program: the same program with other bytes, so another build id.
std::string second_build(const fs::path& dir) {
  const fs::path b = dir / "mox-node-b";
  fs::copy_file(MOX_BINARY_DIR + "/bin/mox-node", b, fs::copy_options::overwrite_existing);
  std::ofstream(b, std::ios::app | std::ios::binary) << "second build";
  ::chmod(b.c_str(), 0755);
  return b.string();
}

std::optional<long> number_after(const std::string& text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// An SSH link runs `mox-node serve --stdio` over the ssh client's pipes, with the persistent
// multiplexer daemon behind it that can replace its own executable. The ssh client here is a
// stand-in that runs the remote command on this machine, under a home of its own, its standard
// error kept in a log as sshd would keep it apart from the link.
TEST_F(HostWordsDesktop, UpgradeNodeReplacesAnSshNodesDaemonInPlaceAndItsJobsRunOn) {
  const fs::path home = dir_ / "remote-home";
  fs::create_directories(home);
  const fs::path ssh = dir_ / "fake-ssh";
  std::ofstream(ssh) << std::format("#!/bin/sh\nfor last; do :; done\ncd / && HOME='{}' exec /bin/sh -c \"$last\" 2>>'{}'\n", home.string(), (dir_ / "ssh.log"));
  ::chmod(ssh.c_str(), 0755);
  Env ssh_cmd("MOX_SSH_CMD", ssh.string());
  Env node_bin("MOX_NODE_BIN", MOX_BINARY_DIR + "/bin/mox-node");
  // The link moves to the QUIC fast lane as it does by default; the upgrade still reaches the
  // daemon, through the link beneath.
  Env quic("MOX_NO_QUIC", std::nullopt);
  // The node's daemon outlives the link by design: one left behind by a failed run goes by itself.
  Env idle("MOX_MUX_IDLE_TIMEOUT", "30");
  const auto newer = second_build(dir_.path());
  ASSERT_NO_FATAL_FAILURE(start_tapped());

  exec(std::nullopt, std::format("Connect sbox=ssh://me@localhost{}", node_root().string()));
  ASSERT_TRUE(status_seen([](auto& s) { return s.starts_with("connected @sbox → "); })) << statuses();
  exec(std::nullopt, "Open @sbox:hello.txt");
  ASSERT_TRUE(eventually([&] { return panel_with("hello from the node").has_value(); })) << statuses();
  auto file = *panel_with("hello from the node");

  exec(file.panel_id, "Bg sleep 120");
  std::optional<long> job_pid;
  ASSERT_TRUE(status_seen([&](auto& s) {
    if (s.starts_with("spawned ") && s.ends_with("`sleep 120`")) job_pid = number_after(s, "(pid ");
    return job_pid.has_value();
  })) << statuses();

  exec(file.panel_id, "UpgradeNode @sbox:" + newer);
  std::string done;
  ASSERT_TRUE(status_seen([&](auto& s) {
    if (s.starts_with("hot-upgraded @sbox in-place → build ") || s.starts_with("UpgradeNode error: ")) done = s;
    return !done.empty();
  })) << statuses();
  struct Reap {
    std::optional<long> pid;
    ~Reap() {
      if (pid && *pid > 1) ::kill(static_cast<pid_t>(*pid), SIGTERM);
    }
  } reap{number_after(done, "(pid ")};
  ASSERT_TRUE(done.starts_with("hot-upgraded")) << done << slurp(dir_ / "ssh.log");
  EXPECT_NE(done.find(", 1 running program(s) preserved)"), std::string::npos) << done;
  EXPECT_EQ(::kill(static_cast<pid_t>(*job_pid), 0), 0) << "the job was lost in the upgrade";

  // The upgraded daemon takes new jobs on the same link.
  exec(file.panel_id, "Bg echo after > after.txt");
  EXPECT_TRUE(eventually([&] { return slurp(node_root() / "after.txt") == "after\n"; })) << statuses();
  ::kill(static_cast<pid_t>(*job_pid), SIGTERM);
}

// The processes whose command line holds text, by pid: the node's daemons are nobody's children
// here.
std::vector<pid_t> processes_with(std::string_view text) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read; slurp takes that as nothing.
    const std::string cmd = srv_test::slurp(e.path() / "cmdline");
    if (cmd.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The node's multiplexer daemon is killed under a connected desktop. A save made then either
// reaches the node's disk or leaves the panel unsaved with the reason in the status; the desktop
// dials the node again by itself, so that a later save goes through without a new Connect.
TEST_F(HostWordsDesktop, SavesAfterTheNodesDaemonWasKilledAreTrueAndTheHostComesBack) {
  const fs::path home = dir_ / "remote-home";
  fs::create_directories(home);
  const fs::path ssh = dir_ / "fake-ssh";
  std::ofstream(ssh) << std::format("#!/bin/sh\nfor last; do :; done\ncd / && HOME='{}' exec /bin/sh -c \"$last\" 2>>'{}'\n", home.string(), (dir_ / "ssh.log"));
  ::chmod(ssh.c_str(), 0755);
  Env ssh_cmd("MOX_SSH_CMD", ssh.string());
  Env node_bin("MOX_NODE_BIN", MOX_BINARY_DIR + "/bin/mox-node");
  Env quic("MOX_NO_QUIC", std::nullopt);
  Env idle("MOX_MUX_IDLE_TIMEOUT", "30");
  ASSERT_NO_FATAL_FAILURE(start_tapped());
  struct Reap {
    std::string mux_dir;
    ~Reap() {
      for (pid_t pid : processes_with(mux_dir)) ::kill(pid, SIGTERM);
    }
  } reap{(home / ".cache/mox/mux").string()};

  exec(std::nullopt, std::format("Connect sbox=ssh://me@localhost{}", node_root().string()));
  ASSERT_TRUE(status_seen([](auto& s) { return s.starts_with("connected @sbox → "); })) << statuses();
  exec(std::nullopt, "Open @sbox:hello.txt");
  ASSERT_TRUE(eventually([&] { return panel_with("hello from the node").has_value(); })) << statuses();
  const auto id = panel_with("hello from the node")->panel_id;
  auto body_of = [&] {
    for (auto& p : panels())
      if (p.panel_id == id) return p;
    return Panel_ipc::PanelSnapshot{};
  };
  std::vector<pid_t> daemons;
  ASSERT_TRUE(eventually([&] { return !(daemons = processes_with(reap.mux_dir)).empty(); })) << "no daemon of the node";
  for (pid_t pid : daemons) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // A zombie has no command line: gone from the list once it has ended.
  ASSERT_TRUE(eventually([&] {
    auto now = processes_with(reap.mux_dir);
    return std::ranges::none_of(daemons, [&](pid_t pid) { return std::ranges::find(now, pid) != now.end(); });
  }));

  // Each save either happened or says why it did not; one of them goes through.
  bool saved = false;
  for (int round = 1; round <= 5 && !saved; ++round) {
    const std::string body = std::format("saved in round {}\n", round);
    call(req::Set_body{id, body, true, 0});
    ASSERT_TRUE(eventually([&] { return body_of().dirty; }));
    const auto seen = tap_->of<req::Set_status>().size();
    exec(id, "Put");
    std::string outcome;
    ASSERT_TRUE(eventually([&] {
      auto all = tap_->of<req::Set_status>();
      for (std::size_t i = seen; i < all.size(); ++i)
        if (all[i].text.starts_with("Put → ") || all[i].text.starts_with("Put failed")) outcome = all[i].text;
      return !outcome.empty();
    })) << statuses();
    if (outcome.starts_with("Put → ")) {
      EXPECT_EQ(slurp(node_root() / "hello.txt"), body) << outcome;
      EXPECT_TRUE(eventually([&] { return !body_of().dirty; }));
      saved = true;
    } else {
      EXPECT_NE(slurp(node_root() / "hello.txt"), body) << outcome;
      EXPECT_TRUE(body_of().dirty) << "a failed save marked the panel saved: " << outcome;
    }
  }
  EXPECT_TRUE(saved) << statuses();
  // The host serves files again without a new Connect.
  std::ofstream(node_root() / "later.txt") << "opened later\n";
  exec(std::nullopt, "Open @sbox:later.txt");
  EXPECT_TRUE(eventually([&] { return panel_with("opened later").has_value(); })) << statuses();
}

// `mox desktop --connect` opens with the node as its primary host: a file named without a host
// is the node's.
TEST_F(HostWordsDesktop, DesktopConnectOpensWithTheNodeAsPrimaryHost) {
  desktop_.emplace();
  ASSERT_EQ(desktop_->start(root(), true, {"--connect", endpoint()}), "") << "the desktop did not start";
  connect_user();
  EXPECT_TRUE(eventually([&] {
    std::string marker;
    std::getline(std::ifstream(root() / ".mox_remote"), marker);
    return !marker.empty();
  })) << "the node's endpoint is published beside the desktop's socket";
  exec(std::nullopt, "Open hello.txt");
  EXPECT_TRUE(eventually([&] { return panel_with("hello from the node").has_value(); }));
}

}  // namespace
