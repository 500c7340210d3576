// The system scripts copied to a real `mox-node serve --stdio`: only a probe while the node has
// the same set, the set after a local edit, and never onto a read-only node or over a file the
// node's user edited.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/dispatch.hpp"
#include "mox_node_srv/node_rpc/sys_sync.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "node_child.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Node_rpc;

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

struct Sync_node {
  fs::path base;
  // What this side sends is read from its home too: one of its own, not the user's that other
  // tests write.
  srv_test::Env_guard env;
  std::unique_ptr<Child> node;
  std::unique_ptr<NodeClient> client;
  Sync_node(const std::string& name, bool writable) {
    base = fs::path(MOX_BINARY_DIR) / "test-artifacts" / "node_rpc_sys_sync" / name;
    fs::remove_all(base);
    env.set("MOX_HOME", (base / "home").string()).set("MOX_SYS_DIR", std::nullopt);
    fs::create_directories(base / "node-root");
    fs::create_directories(base / "ws/.mox/sys");
    std::vector<std::string> argv{MOX_BINARY_DIR + "/bin/mox-node", "serve", "--stdio", "--ephemeral", "--root",
                                  (base / "node-root").string()};
    if (writable) argv.push_back("--writable");
    node = std::make_unique<Child>(argv, std::vector<std::string>{"MOX_SYS_DIR=" + (base / "node-home/sys").string(),
                                                                  "MOX_HOME=" + (base / "node-home").string()});
    auto c = of_fds("stdio", node->from, node->to);
    if (c) client = std::move(*c);
  }
};

TEST(NodeRpcSysSync, OnlyAProbeWhileInSyncAndTheSetAfterAChange) {
  if (!fs::exists(MOX_BINARY_DIR + "/bin/mox-node")) GTEST_SKIP() << "mox-node is not built";
  Sync_node f("writable", true);
  ASSERT_TRUE(f.client);
  const auto ws = (f.base / "ws").string();
  const auto sys = f.base / "node-home/sys";

  // A node of the same build wrote its own copies when it started: nothing to send.
  auto first = sync_sys_janet(*f.client, ws);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, 0);
  for (auto& s : Sys_scripts::script_table()) {
    if (s.text.empty()) continue;
    EXPECT_EQ(read(sys / (std::string(s.name) + ".janet")), s.text) << s.name;
  }

  // A workspace edit travels; a file the node's user edited stays as it is.
  std::ofstream(f.base / "ws/.mox/sys/mux.janet") << "(def edited-here true)\n";
  std::ofstream(sys / "dir.janet") << "(def edited-on-the-node true)\n";
  auto edited = sync_sys_janet(*f.client, ws);
  ASSERT_TRUE(edited) << edited.error().text;
  EXPECT_GE(*edited, 1);
  EXPECT_EQ(read(sys / "mux.janet"), "(def edited-here true)\n");
  EXPECT_EQ(read(sys / "dir.janet"), "(def edited-on-the-node true)\n");
  auto settled = sync_sys_janet(*f.client, ws);
  ASSERT_TRUE(settled) << settled.error().text;
  EXPECT_EQ(*settled, 0) << "a node with the same scripts was sent them again";
}

TEST(NodeRpcSysSync, AReadOnlyNodeRefusesTheUpload) {
  if (!fs::exists(MOX_BINARY_DIR + "/bin/mox-node")) GTEST_SKIP() << "mox-node is not built";
  Sync_node f("read-only", false);
  ASSERT_TRUE(f.client);
  std::ofstream(f.base / "ws/.mox/sys/mux.janet") << "(def edited-here true)\n";
  auto r = sync_sys_janet(*f.client, (f.base / "ws").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, msg_read_only);
  EXPECT_NE(read(f.base / "node-home/sys/mux.janet"), "(def edited-here true)\n");
}

}  // namespace
