// The desktop end of a node's UI bridge against a desktop of the test's that answers a program's
// request only when the test says, after the bridge has stopped waiting: the late reply still
// reaches the program and still makes the panel it opened a panel of the program's host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/ui_bridge.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "node_child.hpp"
#include "scripted_desktop.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::eventually;

using Mox_test_paths::node_bin;

TEST(CommandsUiBridgeReplies, AReplyAfterTheWaitStillReachesTheProgramAndMarksItsPanel) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  srv_test::Temp_dir dir;
  fs::create_directories(dir / "local");
  fs::create_directories(dir / "node");
  Scripted::Scripted_desktop desk;
  // The socket the bridge's per-program connections reach: the test plays that desktop.
  auto programs_desk = Ipc::listen();
  ASSERT_TRUE(programs_desk);
  auto mux = Mux::create(dir / "local", true);
  Daemon_core::DaemonState st;
  st.conn = desk.wire.daemon_end;
  st.root = dir / "local";
  st.mux = mux.get();
  st.ui_sock = programs_desk->second;
  Daemon_core::DaemonCore core(st);
  Daemon_apps::DaemonApps apps(st, core);
  Stdio_node node(node_bin, dir / "node");
  const int r = std::exchange(node.from, -1), w = std::exchange(node.to, -1);
  auto client = Node_rpc::of_fds("stdio", r, w, [r, w] {
    ::close(r);
    ::close(w);
  });
  ASSERT_TRUE(client) << client.error();
  auto link = std::make_shared<Node_client_link::Link>(std::shared_ptr<Node_rpc::NodeClient>(std::move(*client)));
  core.mount_remote_host(nullptr, "node", link->endpoint(), false, link);
  auto ctx = core.get_host_opt("node");
  ASSERT_TRUE(ctx);
  {
    Ui_bridge::Bridge bridge(core, apps, {});
    const auto open = req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "NODE APP",
                                      Panel_ipc::PanelAccent::Neutral, Panel_ipc::PanelMode::Prose, "Mine  Del | ", "", false};
    auto downs = bridge.process_ups(ctx, {Mux::Ui_request{7, Panel_ipc::encode_req(open)}});
    EXPECT_TRUE(downs.empty()) << "nothing answered within the wait";

    Ipc::Conn program;
    ASSERT_TRUE(eventually([&] {
      if (auto c = Ipc::accept(programs_desk->first)) program = std::move(*c);
      return static_cast<bool>(program);
    }));
    auto got = Ipc::recv(program, 20'000);
    ASSERT_TRUE(std::holds_alternative<Ipc::Message>(got));
    ASSERT_EQ(Panel_ipc::decode_req(std::get<Ipc::Message>(got).bytes), Panel_ipc::PanelIpcRequest{open});

    ASSERT_TRUE(Ipc::send(program, Panel_ipc::encode_msg(msg::Opened{42})));
    // The next pump drains the late reply for the program and settles the request it answers.
    ASSERT_TRUE(eventually([&] {
      bridge.pump(ctx, false);
      return core.panel_hosts.contains(42);
    }));
    EXPECT_EQ(core.panel_hosts.at(42), "node");
    EXPECT_TRUE(bridge.is_host_panel(*ctx, 42));
    EXPECT_EQ(bridge.bridge_panels.at(42), (std::pair<std::string, std::string>{"Mine", "NODE APP"}));
    Ipc::conn_close(program);
  }
  link->client().close();
}

}  // namespace
