// Janet calls into a real `mox-node serve --stdio` node: the typed call's answers and error
// texts, and the daemon's call of a remote host, which runs on the thread that pumps the host's
// bridge when the link may only be used there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/daemon/remote_janet.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/dispatch.hpp"
#include "mox_node_srv/node_rpc/remote_bridge.hpp"
#include "node_child.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;
using namespace Node_rpc;

namespace {

using Mox_test_paths::node_bin;

// The greet hook prints and returns 7, so a call shows both captured output and a numeric status;
// boom raises, which gives the table its error case.
constexpr std::string_view app_source = R"((defn greet [who] (print "hi " who) 7)
(defn boom [] (error "kaboom"))
)";

// Empties the directory before use, so what an earlier run left under the same name cannot change
// the result. Each test passes a name of its own and so shares no root with the others.
fs::path fresh_root(std::string_view name) {
  const fs::path root = fs::path(MOX_BINARY_DIR) / "test_artifacts/remote_janet" / name;
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// A running node and a client speaking over its pipes. The child is declared first, so the client
// that uses its descriptors is built after it and destroyed before it.
struct Node {
  Stdio_node child;
  std::unique_ptr<NodeClient> client;
  Node(const fs::path& root, bool writable) : child(node_bin, root.string(), writable) {
    // A failed connection leaves the client null instead of throwing, so a test must assert the
    // pointer before it dereferences it.
    auto c = of_fds("stdio", child.from, child.to);
    if (c) client = std::move(*c);
  }
};

TEST(RemoteJanetCall, HooksOfANodeVmAnswerWithStatusAndText) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  Node node(fresh_root("hooks"), true);
  ASSERT_TRUE(node.client);
  auto& c = *node.client;

  // Loading the source comes first, because the greet and boom cases below call into this same VM.
  auto loaded = janet_call(c, "app:t.janet", "t.janet", "@reload_raw", {std::string(app_source)}, false);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->status, 0) << loaded->output;
  EXPECT_TRUE(loaded->output.starts_with("@META\t")) << "an app VM's answer leads with its hook mask and titles";

  struct Case {
    const char* name;
    std::string vm, script, hook;
    std::vector<std::string> args;
    bool inline_call;
    std::optional<int> status;  // nothing: the call fails
    std::string text;           // found in the answer or the error
  };
  // For a case with a status, the text need only occur in the output; for a failing case it must
  // equal the whole error.
  const std::vector<Case> cases = {
      {"a hook's printed text and numeric result", "app:t.janet", "t.janet", "greet", {"bob"}, false, 7, "hi bob"},
      {"a raising hook is status 1 with its error", "app:t.janet", "t.janet", "boom", {}, false, 1, "kaboom"},
      {"an inline call is answered before it runs", "app:t.janet", "t.janet", "greet", {"x"}, true, 0, ""},
      {"a missing hook of a system VM", "__nosuch", "nosuch", "run-it", {}, false, std::nullopt,
       "undefined Janet hook: run-it"},
      {"no hook name", "__nosuch", "nosuch", "", {}, false, std::nullopt, "missing Janet hook name"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = janet_call(c, k.vm, k.script, k.hook, k.args, k.inline_call);
    if (!k.status) {
      // The streamed output is read only when the assertion fails, which is just when the reply
      // holds a value.
      ASSERT_FALSE(r) << r->output;
      EXPECT_EQ(r.error().text, k.text);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, *k.status) << r->output;
    // The inline case has an empty text, which is found in whatever output comes back, so its
    // status carries that check.
    EXPECT_NE(r->output.find(k.text), std::string::npos) << r->output;
  }
  // A keyword goes to the VM's inbox and is answered at once.
  auto kw = janet_call(c, "app:t.janet", "t.janet", "@keyword:poke", {}, true);
  ASSERT_TRUE(kw) << kw.error().text;
  EXPECT_EQ(kw->status, 0);
}

TEST(RemoteJanetCall, ReadOnlyAndLostNodesGiveTheirTexts) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  Node ro(fresh_root("ro"), false);
  ASSERT_TRUE(ro.client);
  // No source was loaded into this node, yet the expected error is the read-only one, not one
  // about a missing hook.
  auto r = janet_call(*ro.client, "app:t.janet", "t.janet", "greet", {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, msg_read_only_janet);

  Node gone(fresh_root("gone"), true);
  ASSERT_TRUE(gone.client);
  ::kill(gone.child.pid, SIGKILL);
  // The signal is delivered asynchronously. Waiting for the child makes sure the process has ended
  // before the call, which could otherwise still be answered.
  gone.child.wait();
  auto lost = janet_call(*gone.client, "app:t.janet", "t.janet", "greet", {}, false);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text, msg_lost);
}

// The real node's link, offered as one that only its owner's thread may use.
std::shared_ptr<NodeClient> owner_only_client(NodeClient& real) {
  // The flag is cleared on a copy of the link, so the node's own client keeps its setting.
  auto l = std::make_shared<NodeLink>(*real.link());
  l->thread_safe = false;
  return std::shared_ptr<NodeClient>(make_client(l));
}

TEST(RemoteJanetCall, TheDaemonsCallRunsWhereTheBridgeIsPumped) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  Node node(fresh_root("bridge"), true);
  ASSERT_TRUE(node.client);
  auto client = owner_only_client(*node.client);
  auto link = std::make_shared<Node_client_link::Link>(client, "stdio");
  auto bridge = std::make_shared<Daemon_types::Remote_bridge>();
  // The loop is created on the same client the link carries, so the pump below reaches the node
  // the context names.
  bridge->loop = Remote_bridge::create(*client);
  auto ctx = Daemon_types::make_host_ctx("box", "/srv", "@box", Daemon_types::Remote_transport{link, bridge, false});

  std::atomic<bool> done{false};
  // Starts as an error, so a worker that never stored a reply cannot pass for a successful call.
  Remote_janet::Reply reply = std::unexpected(std::string("unset"));
  std::jthread worker([&] {
    reply = Remote_janet::janet_call(*ctx, "app:t.janet", "t.janet", "@reload_raw", {std::string(app_source)}, false);
    done = true;
  });
  // The call waits in the bridge's queue for this thread's pump; nothing runs it elsewhere.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The worker adds to the queue from its own thread, so its size is read under the loop's mutex.
  auto queued = [&] {
    std::lock_guard lk(bridge->loop->mutex);
    return bridge->loop->queue.size();
  };
  while (queued() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // One queued entry with done still false shows that the worker is waiting and has not made the
  // call itself.
  ASSERT_EQ(queued(), 1u);
  EXPECT_FALSE(done);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) Remote_bridge::pump(*bridge->loop);
  // The join comes before the reply is read, since the reply is a plain variable written by the
  // worker.
  worker.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 0);

  Remote_bridge::close(*bridge->loop);
  // This call is made on the test's own thread, with no pump running. It can return only because a
  // closed bridge refuses it instead of queueing it.
  auto closed = Remote_janet::janet_call(*ctx, "app:t.janet", "t.janet", "greet", {"x"}, false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), Remote_bridge::msg_closed);

  // A context with neither link nor bridge stands for a host that is not connected.
  auto none = Daemon_types::make_host_ctx("nil", "/srv", "@nil", Daemon_types::Remote_transport{nullptr, nullptr, false});
  auto unreachable = Remote_janet::janet_call(*none, "app:t.janet", "t.janet", "greet", {}, false);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), Remote_janet::msg_unavailable);
}

}  // namespace
