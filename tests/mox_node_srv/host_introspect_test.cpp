// The workspace introspection table over a daemon core with a real node mounted as a host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "mox_node_srv/commands/host_introspect.hpp"
#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mjval_text.hpp"
#include "node_child.hpp"

namespace fs = std::filesystem;

namespace {

struct Temp_dir {
  fs::path path;
  Temp_dir() {
    const auto base = fs::path(MOX_BINARY_DIR) / "test_artifacts";
    fs::create_directories(base);
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string tmpl = (base / "host_introspect-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Temp_dir() {
    // The overload with an error code does not throw on a failed removal, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Core_fixture {
  Temp_dir t;
  Mux::State_ptr mux = Mux::create(t.path, true, false);
  Daemon_core::DaemonState st;
  std::unique_ptr<Daemon_core::DaemonCore> core;
  Core_fixture() {
    st.root = t.path;
    // A plain pointer: the fixture keeps ownership, so the multiplexer has to outlive the core.
    st.mux = mux.get();
    // Nothing listens at this path, so the core finds no desktop and the panel counts stay at 0.
    st.ui_sock = (t.path / "no-desktop.sock").string();
    core = std::make_unique<Daemon_core::DaemonCore>(st);
  }
  ~Core_fixture() {
    // The core goes first because its state points at the multiplexer that is shut down next.
    core.reset();
    Mux::request_shutdown(*mux);
  }
  // Introspection as the control server runs it: on a thread of its own, while this (daemon)
  // thread keeps serving its queue.
  std::string introspect_off_thread(std::string mode) {
    // The async policy is required: a deferred task would never become ready and the loop below
    // would not end. The introspection needs work done on this thread's queue, so calling it here
    // directly would leave it waiting for itself.
    auto answer = std::async(std::launch::async, [&] { return Host_introspect::introspect(*core, mode); });
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // Empties the queue on each round and runs only the Run events; other kinds are taken off
      // and dropped.
      while (auto e = core->pop_int())
        if (auto* run = std::get_if<Daemon_core::InternalEvent::Run>(&*e)) run->fn();
      std::this_thread::yield();
    }
    return answer.get();
  }
};

// The value text after key (up to the next " :key" at the same level is not needed: callers
// match prefixes).
std::string after(const std::string& text, const std::string& key) {
  // An absent key gives an empty string, in which a later search for expected text fails.
  auto at = text.find(key);
  return at == std::string::npos ? std::string() : text.substr(at + key.size());
}

TEST(HostIntrospect, WithoutDesktopOrControlServer) {
  const std::string bin = MOX_BINARY_DIR "/bin/mox-node";
  if (!fs::exists(bin)) GTEST_SKIP() << "mox-node is not built";
  Core_fixture f;
  fs::create_directories(f.t.path / "node");
  Stdio_node node(bin, (f.t.path / "node").string());
  // Takes both descriptors away from the node object, leaving -1 behind, so that the client's
  // close callback is their only owner.
  const int r = std::exchange(node.from, -1), w = std::exchange(node.to, -1);
  auto client = Node_rpc::of_fds("stdio", r, w, [r, w] {
    ::close(r);
    ::close(w);
  });
  ASSERT_TRUE(client) << client.error();
  auto link = std::make_shared<Node_client_link::Link>(std::shared_ptr<Node_rpc::NodeClient>(std::move(*client)));
  f.core->mount_remote_host(nullptr, "zed", link->endpoint(), false, link);
  // Done after the mount so that the snapshot read from the other thread includes zed.
  f.core->sync_host_snapshot();

  const auto pid = std::to_string(::getpid());
  // The mode is accepted in mixed case with spaces around it. Without pings nothing is measured:
  // the resident size reads 0 and zed's latency -1, while the local host reports 0.
  const auto quiet = mj_text(f.introspect_off_thread(" No-Ping "));
  EXPECT_TRUE(quiet.starts_with("{:gc {:pid " + pid + " :rss-kb 0 :live-heap-kb ")) << quiet;
  EXPECT_NE(quiet.find(":minor-collections 0 :major-collections 0 :compactions 0} :vm-count 0 :acp-count 0 "
                       ":proc-count 0 :plumb-rule-count 0 :vms [] :panel-count 0 :total-panel-bytes 0 :panels [] "
                       ":hosts [{:alias \"local\" :endpoint \"" +
                       f.core->host_abs_root(*f.core->local_ctx) +
                       "\" :transport \"local\" :is-local true :latency-ms 0 :running-jobs 0 :build-id \"\" "
                       ":status \"online\"} {:alias \"zed\" "),
            std::string::npos)
      << quiet;
  EXPECT_NE(after(quiet, ":alias \"zed\"").find(":is-local false :latency-ms -1 :running-jobs 0 :build-id \"\" "
                                                ":status \"online\"}] :timestamp "),
            std::string::npos)
      << quiet;

  // With pings the node answers, and this process's resident size is sampled.
  const auto pinged = mj_text(f.introspect_off_thread(""));
  // rfind with position 0 matches only at the start, so this checks that the value is not 0.
  EXPECT_EQ(after(pinged, ":rss-kb ").rfind("0 ", 0), std::string::npos) << pinged;
  const auto zed = after(pinged, ":alias \"zed\"");
  // This also fails if zed is absent from the answer, a case the next check alone would let pass.
  EXPECT_NE(zed.find(":status \"online\""), std::string::npos) << zed;
  EXPECT_EQ(zed.find(":latency-ms -1 "), std::string::npos) << zed;
  // The core shares the link and is destroyed after the node, so the client is closed here while
  // the node still runs.
  link->client().close();
}

}  // namespace
