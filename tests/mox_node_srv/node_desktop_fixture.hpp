/*
 * Surrounds a test with real programs: SetUp starts a node and links a client to it, start_desktop
 * adds the desktop, the tap and the daemon, and connect_box has that daemon join the node. They
 * must run in this order, since connect_box uses the desktop's address and the tap. The daemon
 * talks to the desktop through the tap, where the tests read its status texts, while user_
 * connects to the desktop directly to ask for its panels. Most checks poll, because the processes
 * work at their own pace.
 */
#pragma once
// A real `mox-node serve` on loopback with a writable root of the test's, a node client of the
// test's own on it, and on demand a real `mox desktop --headless` with the workspace daemon under
// test attached through a tap; words are executed through `mox panel exec` as a user's shell would.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "reply_limit.hpp"
#include "child_start.hpp"
#include "desktop_tap.hpp"
#include "env_guard.hpp"
#include "headless_child.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "node_child.hpp"
#include "srv_common_fixture.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace node_desktop {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::eventually;

using Mox_test::slurp;

// Newlines are dropped and a final one adds no empty line: "a\n\nb\n" gives "a", "" and "b", and
// empty text gives nothing.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Node_desktop : public testing::Test {
 protected:
  void SetUp() override {
    mox_ = MOX_BINARY_DIR + "/bin/mox";
    const std::string node = MOX_BINARY_DIR + "/bin/mox-node";
    // Skipping returns from SetUp with node_ and link_ still empty. TearDown runs all the same,
    // hence its checks.
    if (!fs::exists(mox_) || !fs::exists(node)) GTEST_SKIP() << "mox or mox-node is not built";
    fs::create_directories(node_root() / "sub");
    std::ofstream(node_root() / "hello.txt") << "hello from the node\n";
    std::ofstream(node_root() / "sub" / "inner.txt") << "inside the node's sub\n";
    // The links' tokens are kept in the test's own private directory.
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    // This is set before the node starts, because a child takes its environment when it is
    // started.
    runtime_.emplace("XDG_RUNTIME_DIR", dir_ / "run");
    // node_env is called here and not in a constructor, so a derived fixture's override takes
    // effect.
    node_.emplace(node, node_root().string(), "node-desktop-tok", node_env());
    ASSERT_EQ(node_->wait_listening(), "") << "mox-node did not listen";
    auto l = Node_client_link::connect(node_->endpoint());
    ASSERT_TRUE(l) << l.error();
    link_ = *l;
  }
  void TearDown() override {
    // The daemon stops first, while the tap and the desktop it talks to still exist. Then the tap
    // goes before the desktop behind it, and the client closes before its node ends.
    if (daemon_) Workspace_daemon::stop_workspace_daemon(*daemon_);
    daemon_.reset();
    tap_.reset();
    desktop_.reset();
    if (link_) link_->client().close();
    node_.reset();
  }
  // The environment of the node, "NAME=value" each.
  virtual std::vector<std::string> node_env() const { return {}; }
  fs::path node_root() const { return dir_ / "node"; }
  virtual Node_rpc::NodeClient& client() { return link_->client(); }

  // A job of the node's multiplexer: its MOX_SOCK is the node's UI bridge.
  std::int64_t spawn(const std::string& command, bool keep_stdin) {
    auto job = Node_rpc::mux_spawn(client(), "", keep_stdin, Mux::Background{}, ".", command, "");
    // A failed spawn marks the test as failed but lets it go on with the id -1. The condition in
    // the message keeps error() from being called on a success.
    EXPECT_TRUE(job) << (job ? "" : job.error().text);
    return job ? job->summary.id : -1;
  }

  void start_desktop() {
    desktop_.emplace();
    ASSERT_TRUE(desktop_->start()) << "the desktop did not start";
    tap_.emplace(desktop_->addr);
    // The daemon is given the tap's address in place of the desktop's, otherwise status_seen and
    // statuses would have nothing to look at.
    daemon_ = Workspace_daemon::start_workspace_daemon(Workspace_daemon::Start_options{
        .settings_path = (desktop_->dir / "settings.cfg"), .ui_addr = tap_->addr(), .root = desktop_->dir.path()});
    ASSERT_TRUE(eventually([&] { return Workspace_daemon::is_daemon_seeded(*daemon_); }, srv_test::start_limit));
    // The user's connection goes around the tap, so the test's own requests do not mix with the
    // daemon's.
    auto c = Ipc::connect(desktop_->addr);
    ASSERT_TRUE(c);
    user_ = *c;
  }
  // The desktop's daemon connects the node as @box; its root opens as a tree.
  void connect_box() {
    // An ASSERT inside exec returns from exec only; this wrapper makes its failure stop
    // connect_box too.
    ASSERT_NO_FATAL_FAILURE(exec(std::nullopt, "Connect box=" + node_->endpoint()));
    ASSERT_TRUE(status_seen([](auto& s) { return s.starts_with("connected @box → "); })) << statuses();
    ASSERT_TRUE(eventually([&] { return panel_with("hello.txt").has_value(); })) << "no tree of the node";
  }
  Panel_ipc::PanelIpcMessage call(const Panel_ipc::PanelIpcRequest& q) {
    auto r = Panel_ipc::call_sync(user_, q, Test_waits::reply_limit_ms);
    // A function that returns a value cannot use ASSERT, so a failed call throws, which gtest
    // reports as a failure of the test.
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  // A reply of another kind makes std::get throw. The desktop is asked anew each time, so callers
  // see its present panels.
  std::vector<Panel_ipc::PanelSnapshot> panels() { return std::get<msg::Panels>(call(req::List_panels{})).panels; }
  std::optional<Panel_ipc::PanelSnapshot> panel_with(std::string_view body_part) {
    for (auto& p : panels())
      if (p.body.find(body_part) != std::string::npos) return p;
    return std::nullopt;
  }
  // The panel whose body holds head, once its body holds text too.
  std::optional<Panel_ipc::PanelSnapshot> log_with(const std::string& head, const std::string& text) {
    std::optional<Panel_ipc::PanelSnapshot> found;
    // Each try looks the panel up afresh, as its body grows between tries. The result of
    // eventually can be ignored: found stays empty when time runs out.
    eventually([&] {
      auto p = panel_with(head);
      if (p && p->body.contains(text)) found = p;
      return found.has_value();
    });
    return found;
  }
  std::optional<Panel_ipc::PanelSnapshot> titled(std::string_view title) {
    for (auto& p : panels())
      if (p.title == title) return p;
    return std::nullopt;
  }
  std::string titles() {
    std::string t;
    for (auto& p : panels()) t += "[" + p.title + "]";
    return t;
  }
  void exec(std::optional<std::int64_t> panel_id, const std::string& cmd) {
    // The shell gets cmd within single quotes, so cmd must not contain one itself. With panel 3
    // the words "-p 3 " come before it; without a panel nothing does.
    auto line = std::format("'{}' panel exec --sock '{}' {}'{}' >/dev/null", mox_.string(), desktop_->addr,
                            panel_id ? std::format("-p {} ", *panel_id) : "", cmd);
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  bool status_seen(const std::function<bool(const std::string&)>& pred) {
    // One match among the statuses the tap returns is enough; it need not be the latest.
    return eventually([&] { return std::ranges::any_of(tap_->of<req::Set_status>(), [&](auto& s) { return pred(s.text); }); });
  }
  std::string statuses() {
    std::string all;
    for (auto& s : tap_->of<req::Set_status>()) all += s.text + "\n";
    return all;
  }
  std::int64_t open_local(const std::string& title) {
    // The tag is the title followed by its commands, and the body is plain local text.
    auto r = call(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "", Panel_ipc::PanelAccent::Neutral,
                                  Panel_ipc::PanelMode::Prose, title + "  Del | ", "local only\n", false});
    return std::get<msg::Opened>(r).panel_id;
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the
  // programs that use it.
  srv_test::Temp_dir dir_;
  std::optional<Env> runtime_;
  fs::path mox_;
  std::optional<Tcp_node> node_;
  std::shared_ptr<Node_client_link::Link> link_;
  std::optional<Headless_child> desktop_;
  std::optional<Desktop_tap::Tap> tap_;
  Workspace_daemon::Handle_ptr daemon_;
  Ipc::Conn user_;
};

}  // namespace node_desktop
