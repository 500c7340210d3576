// Real `mox-node serve` processes driven by the scripted client in node_rpc_client.py and the
// hostile probe in node_rpc_probe.py, which speak the protocol's bytes over standard I/O and TCP
// loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include "test_paths.hpp"

namespace fs = std::filesystem;

namespace {

using Mox_test_paths::node_bin;
const std::string client = MOX_SOURCE_DIR + "/tests/mox_node_srv/node_rpc_client.py";
const std::string probe = MOX_SOURCE_DIR + "/tests/mox_node_srv/node_rpc_probe.py";

// Runs one scenario of a client script against the built node; the script's output is the
// failure message.
void run_scenario(const std::string& script, const std::string& suite, const std::string& scenario) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  const fs::path work = fs::path(MOX_BINARY_DIR) / "test_artifacts" / suite / scenario;
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string log = (work / "client.log").string();
  const std::string cmd = "python3 " + script + " " + scenario + " " + node_bin + " " + work.string() + " >" + log + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::string out;
  if (FILE* f = std::fopen(log.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

class NodeRpcServer : public ::testing::TestWithParam<const char*> {};

TEST_P(NodeRpcServer, ScriptedClientScenario) { run_scenario(client, "node_rpc_server", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, NodeRpcServer,
                         ::testing::Values("stdio_opcodes", "stdio_read_only", "stdio_concurrent_exec", "stdio_mux_jobs",
                                           "stdio_ui_bridge",
                                           "stdio_bad_preamble", "tcp_auth", "tcp_generated_token_masked",
                                           "tcp_env_token_and_warning", "tcp_kill_cycles", "self_check", "bad_root"));

// A peer that means harm, or a careless one: what it does must cost the node and its other
// clients nothing they need.
class NodeRpcHostilePeer : public ::testing::TestWithParam<const char*> {};

TEST_P(NodeRpcHostilePeer, ProbeScenario) { run_scenario(probe, "node_rpc_probe", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Probes, NodeRpcHostilePeer,
                         ::testing::Values("tcp_mux_stop", "tcp_silent_peers", "tcp_crowded_handshakes",
                                           "tcp_oversize_auth", "tcp_guess_backoff", "tcp_guesser_beside_holder",
                                           "stdio_exec_at_link_end", "stdio_janet_hook_at_link_end",
                                           "vfs_listing_share"));

}  // namespace
