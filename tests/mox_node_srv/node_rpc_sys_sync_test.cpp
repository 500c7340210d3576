// The system scripts copied to a real `mox-node serve`, over standard input and output or TCP:
// the node writes this build's set when it starts, so a probe is all that goes while the node has
// the same set; after a local edit the desktop's set replaces the node's copies, a file edited on
// the node included; never onto a read-only node.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/dispatch.hpp"
#include "mox_node_srv/node_rpc/messages.hpp"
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

enum class Link { stdio, tcp };

struct Sync_node {
  fs::path base;
  // What this side sends is read from its home too: one of its own, not the user's that other
  // tests write.
  srv_test::Env_guard env;
  std::unique_ptr<Child> node;
  std::unique_ptr<Tcp_node> tcp;
  std::unique_ptr<NodeClient> client;
  std::string failure;
  Sync_node(const std::string& name, bool writable, Link link = Link::stdio) {
    base = fs::path(MOX_BINARY_DIR) / "test-artifacts" / "node_rpc_sys_sync" / name;
    fs::remove_all(base);
    env.set("MOX_HOME", (base / "home").string()).set("MOX_SYS_DIR", std::nullopt);
    fs::create_directories(base / "node-root");
    fs::create_directories(base / "ws/.mox/sys");
    const std::string bin = MOX_BINARY_DIR + "/bin/mox-node", root = (base / "node-root").string();
    // The node's scripts go to its own home: MOX_SYS_DIR is left unset, so it writes where a
    // node of a user with no such setting does.
    const std::vector<std::string> node_env{"MOX_HOME=" + (base / "node-home").string()};
    if (link == Link::tcp) {
      tcp = std::make_unique<Tcp_node>(bin, root, "0123456789abcdef0123456789abcdef", node_env);
      failure = tcp->wait_listening();
      if (!failure.empty()) return;
      auto c = connect_tcp_fds(tcp->token, "127.0.0.1", tcp->port);
      if (c) client = std::move(*c);
      else failure = connect_error_text(c.error());
      return;
    }
    std::vector<std::string> argv{bin, "serve", "--stdio", "--ephemeral", "--root", root};
    if (writable) argv.push_back("--writable");
    node = std::make_unique<Child>(argv, node_env);
    auto c = of_fds("stdio", node->from, node->to);
    if (c) client = std::move(*c);
  }
};

// Each of the node's files holds this build's text.
void expect_built_in_set(const fs::path& sys) {
  for (auto& s : Sys_scripts::script_table()) {
    if (s.text.empty()) continue;
    EXPECT_EQ(read(sys / (std::string(s.name) + ".janet")), s.text) << s.name;
  }
  for (auto& s : Sys_scripts::skill_table()) {
    if (s.text.empty()) continue;
    EXPECT_EQ(read(sys.parent_path() / "skills" / s.rel_path), s.text) << s.rel_path;
  }
}

TEST(NodeRpcSysSync, OnlyAProbeWhileInSyncAndTheDesktopsSetAfterAChange) {
  if (!fs::exists(MOX_BINARY_DIR + "/bin/mox-node")) GTEST_SKIP() << "mox-node is not built";
  for (const Link link : {Link::stdio, Link::tcp}) {
    const std::string name = link == Link::tcp ? "tcp" : "stdio";
    SCOPED_TRACE(name);
    Sync_node f(name, true, link);
    ASSERT_TRUE(f.client) << f.failure;
    const auto ws = (f.base / "ws").string();
    const auto sys = f.base / "node-home/sys";

    // A node of the same build wrote its own copies when it started: nothing to send.
    expect_built_in_set(sys);
    auto first = sync_sys_janet(*f.client, ws);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*first, 0);

    // A workspace edit travels, and the desktop's set replaces a file edited on the node too:
    // the node runs what the desktop runs.
    std::ofstream(f.base / "ws/.mox/sys/mux.janet") << "(def edited-here true)\n";
    std::ofstream(sys / "dir.janet") << "(def edited-on-the-node true)\n";
    auto edited = sync_sys_janet(*f.client, ws);
    ASSERT_TRUE(edited) << edited.error().text;
    EXPECT_GE(*edited, 2);
    EXPECT_EQ(read(sys / "mux.janet"), "(def edited-here true)\n");
    EXPECT_EQ(read(sys / "dir.janet"), std::string(Sys_scripts::load(std::nullopt, std::nullopt, "dir")));
    EXPECT_TRUE(Sys_scripts::is_pristine_in_dir(sys.string(), "dir", read(sys / "dir.janet")));
    auto settled = sync_sys_janet(*f.client, ws);
    ASSERT_TRUE(settled) << settled.error().text;
    EXPECT_EQ(*settled, 0) << "a node with the same scripts was sent them again";
  }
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

// A sync that runs beside a link's first requests: a command goes while the sync is still out; a
// request that runs a script, and closing the link, wait until it is done.
TEST(NodeRpcSysSync, BesideTheFirstRequestsACommandGoesAtOnceAndScriptsWait) {
  struct Node {
    std::mutex mu;
    std::condition_variable cv;
    bool answer_sync = false;
    std::vector<std::string> heard;
  };
  for (const std::string then : {"script", "close"}) {
    SCOPED_TRACE(then);
    auto node = std::make_shared<Node>();
    auto link = std::make_shared<NodeLink>();
    link->thread_safe = true;
    link->is_closed = [] { return false; };
    link->send_and_recv = [node](const Push_fn*, std::optional<int>, std::string_view req) {
      const auto op = static_cast<NodeOpcode>(static_cast<std::uint8_t>(req.at(0)));
      std::unique_lock lk(node->mu);
      if (op == NodeOpcode::sync_sys_janet) {
        // Held until the test lets it go; a command that waited for it would hold it for good.
        node->cv.wait_for(lk, std::chrono::seconds(60), [&] { return node->answer_sync; });
        node->heard.push_back("sync");
        std::string in_sync(1, static_cast<char>(reply_byte(NodeOpcode::sync_sys_janet)));
        in_sync += std::string("\x01\x00\x00", 3);
        return in_sync;
      }
      node->heard.push_back(op == NodeOpcode::exec ? "exec" : "script");
      return std::string(1, static_cast<char>(reply_byte(op)));
    };
    link->close = [node] {
      std::lock_guard lk(node->mu);
      node->heard.push_back("close");
    };
    std::promise<Sys_sync_set> set;
    set.set_value(Sys_sync_set{{}, "0123456789abcdef"});
    auto beside = sync_sys_janet_beside(set.get_future().share(), 60'000, link);

    (void)beside->send_and_recv(nullptr, 60'000, Exec_req{".", "true", ""}.encode());
    std::atomic<bool> asked{false};
    auto later = std::async(std::launch::async, [&] {
      asked = true;
      if (then == "close") beside->close();
      else (void)beside->send_and_recv(nullptr, 60'000, std::string(1, static_cast<char>(op_byte(NodeOpcode::janet_call))));
    });
    ASSERT_TRUE(srv_test::eventually([&] { return asked.load(); }));
    {
      std::lock_guard lk(node->mu);
      node->answer_sync = true;
    }
    node->cv.notify_all();
    later.get();
    std::lock_guard lk(node->mu);
    EXPECT_EQ(node->heard, (std::vector<std::string>{"exec", "sync", then}));
  }
}

}  // namespace
