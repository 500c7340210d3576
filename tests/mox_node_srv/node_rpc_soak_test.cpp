// Two minutes of fifty clients on one real `mox-node serve` over TCP loopback, driven by
// node_rpc_soak.py: requests of every common kind, several in flight at once, slow readers and
// clients that vanish mid-request. Every answer must be right, the node must live through it, and
// its memory must stay flat after the warm-up. The long form is bench_node_soak.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include "test_paths.hpp"

namespace fs = std::filesystem;

namespace {

TEST(NodeRpcSoak, FiftyClientsForTwoMinutes) {
  const std::string node_bin = MOX_BINARY_DIR + "/bin/mox-node";
  const std::string driver = MOX_SOURCE_DIR + "/tests/mox_node_srv/node_rpc_soak.py";
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  const fs::path work = fs::path(MOX_BINARY_DIR) / "test_artifacts" / "node_rpc_soak";
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string log = (work / "soak.log").string();
  const std::string cmd = "python3 " + driver + " " + node_bin + " " + work.string() + " 120 50 >" + log + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::string out;
  if (FILE* f = std::fopen(log.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  // The figures go to the test's output whether it passes or not.
  std::fputs(out.c_str(), stdout);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

}  // namespace
