// The daemon's host-transparent file operations on a remote host: a real `mox-node serve --stdio`
// behind the node client.
#include "mox_node_srv/daemon/node_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mox_node_srv/daemon/daemon_core.hpp"
#include "srv_common_fixture.hpp"
#include "node_child.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Daemon_core;
using srv_test::eventually;

// Adapts one already connected NodeClient to the interface through which DaemonCore reaches a
// host. The link owns the client; connected() answers true without asking it, so a dead child
// shows up only as failing calls.
class Stdio_link final : public Daemon_types::Client_link {
 public:
  explicit Stdio_link(std::unique_ptr<Node_rpc::NodeClient> c) : c_(std::move(c)) {}
  Node_rpc::NodeClient& client() override { return *c_; }
  std::string endpoint() const override { return c_->endpoint(); }
  bool connected() const override { return true; }
  std::int64_t conn_gen() const override { return c_->conn_gen(); }
  std::string announced_root() const override { return c_->remote_root(); }

 private:
  std::unique_ptr<Node_rpc::NodeClient> c_;
};

using srv_test::slurp;

TEST(NodeFiles, ARemoteHostsFilesAreProbedListedAndSavedThroughItsNode) {
  const std::string bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(bin)) GTEST_SKIP() << "mox-node is not built";
  const fs::path root = fs::path(MOX_BINARY_DIR) / "test_artifacts/node_files/remote";
  // A tree left by an earlier run would already hold deep/er, and so change the entry count and
  // hide the retry of the save.
  fs::remove_all(root);
  fs::create_directories(root / "sub");
  std::ofstream(root / "a.txt") << "hello";
  Stdio_node node(bin, root.string());
  ASSERT_GT(node.pid, 0);
  auto c = Node_rpc::of_fds("stdio", node.from, node.to);
  ASSERT_TRUE(c) << c.error();
  srv_test::Temp_dir here;
  DaemonState st;
  st.root = here.path();
  DaemonCore core(st);
  auto far = core.mount_remote_host(nullptr, "far", fs::canonical(root).string(), false,
                                    std::make_shared<Stdio_link>(std::move(*c)));

  auto dir = core.probe_kind_on(*far, ".");
  ASSERT_TRUE(std::holds_alternative<Probe::Dir>(dir));
  // The two entries are a.txt and sub. They are counted before the save below adds deep to the
  // same root.
  EXPECT_EQ(std::get<Probe::Dir>(dir).entries.size(), 2u);
  auto file = core.probe_kind_on(*far, "a.txt");
  ASSERT_TRUE(std::holds_alternative<Probe::File>(file)) << "a file is first tried as a listing, then read";
  EXPECT_EQ(std::get<Probe::File>(file).path, "a.txt");
  EXPECT_EQ(std::get<Probe::File>(file).content, "hello");
  auto missing = core.probe_kind_on(*far, "nope.txt");
  ASSERT_TRUE(std::holds_alternative<Probe::Missing>(missing));
  EXPECT_FALSE(std::get<Probe::Missing>(missing).error.empty());
  // Listing alone has no fallback to reading, so the path that probe_kind_on gives as a File is an
  // error here.
  EXPECT_FALSE(core.list_dir_only_on(*far, "a.txt"));
  auto listed = core.list_dir_only_on(*far, "sub");
  ASSERT_TRUE(listed) << listed.error();
  // An empty directory is a success with no entries, distinct from the error above.
  EXPECT_TRUE(listed->empty());

  auto saved = core.save_file_on(*far, "deep/er/x.txt", "remote body");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->first, "deep/er/x.txt");
  EXPECT_EQ(slurp(root / "deep/er/x.txt"), "remote body") << "a missing directory is made and the save retried";

  std::optional<std::vector<std::string>> agents;
  core.warm_agents_for_host_async([&](std::vector<std::string> names) { agents = std::move(names); }, far);
  // The test stands in for the daemon's loop: it takes queued internal events and runs each Run
  // closure on this thread, until the callback has filled agents. Events of other kinds are
  // dropped.
  ASSERT_TRUE(eventually([&] {
    while (auto e = core.pop_int())
      if (auto* r = std::get_if<InternalEvent::Run>(&*e)) r->fn();
    return agents.has_value();
  }));
  ASSERT_TRUE(far->agents_cache) << "the node's answer is cached";
  // The callback and the host's cache must hold the same names.
  EXPECT_EQ(far->agents_cache->names, *agents);
}

}  // namespace
