/*
 * Checks how `mox desktop` reads two of its arguments, and how a node's token is kept out of sight
 * while a desktop runs. The first two tests call the parsing functions in this process. The last
 * one works with real processes: a node, a headless desktop connected to it, and `mox remote`
 * commands run beside them. The order there matters: the node has to take connections before the
 * desktop starts, and the desktop has to write .mox_remote before a command can use it. Stopping
 * the desktop then has to make the same command fail.
 */
#include "mox_cli/desktop_cmd.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../mox_node_srv/node_child.hpp"
#include "headless_desktop.hpp"
#include "test_paths.hpp"

namespace {

using namespace Mox_cli;
namespace fs = std::filesystem;

// Case and surrounding spaces do not count, and a word that is not known, or no word, falls back
// to asking: " FORCE " gives Always, "maybe" gives Ask.
TEST(DesktopCommand, UpgradePolicyWords) {
  struct Case {
    std::string text;
    UpgradePolicy want;
  } cases[] = {
      {"always", UpgradePolicy::Always}, {" FORCE ", UpgradePolicy::Always}, {"Auto", UpgradePolicy::Always},
      {"yes", UpgradePolicy::Always},    {"never", UpgradePolicy::Never},    {"skip", UpgradePolicy::Never},
      {" OFF", UpgradePolicy::Never},    {"no", UpgradePolicy::Never},       {"ask", UpgradePolicy::Ask},
      {"", UpgradePolicy::Ask},          {"maybe", UpgradePolicy::Ask},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_upgrade_policy(c.text), c.want) << c.text;
}

TEST(DesktopCommand, LoadArgument) {
  const fs::path dir = fs::temp_directory_path() / ("mox-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  // The relative names below are looked up from the current directory, which belongs to the whole
  // process, so it is put back before this one is removed.
  fs::current_path(dir);
  std::ofstream("saved.dump") << "x";
  EXPECT_EQ(normalize_load_arg(" work "), "work");                           // a profile name
  EXPECT_EQ(normalize_load_arg("saved.dump"), (dir / "saved.dump").string());  // an existing relative file
  // With no such file, the name comes back unchanged rather than joined to the directory.
  EXPECT_EQ(normalize_load_arg("missing.dump"), "missing.dump");
  EXPECT_EQ(normalize_load_arg("/abs/x.dump"), "/abs/x.dump");
  fs::current_path(old);
  fs::remove_all(dir);
}


using Headless_desktop::slurp;

// Nothing is escaped, so the text must not hold a single quote itself.
std::string shq(const std::string& s) { return "'" + s + "'"; }

template <class Pred>
bool within_a_minute(Pred pred) {
  return Headless_desktop::eventually(pred, std::chrono::seconds(60));
}

// A desktop connected to a node by a token: the token is gone from the desktop's command line, and
// the shell beside the desktop, which knows the node only by MOX_REMOTE or ".mox_remote", reaches
// it through the token file the desktop keeps while it runs.
TEST(DesktopLinkToken, CommandsBesideTheDesktopReachItsNodeWhileItRuns) {
  const fs::path mox = MOX_BINARY_DIR + "/bin/mox", node_bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(mox) || !fs::exists(node_bin)) GTEST_SKIP() << "mox or mox-node is not built";
  const fs::path dir = fs::path(MOX_BINARY_DIR) / "test_artifacts/desktop_link_token";
  // Cleared at the start and not at the end, so desktop.err can still be read after a failed run.
  fs::remove_all(dir);
  for (auto d : {"node", "desk/home", "shell"}) fs::create_directories(dir / d);
  // A runtime directory of its own, short enough to be taken (socket paths have to fit).
  std::string run_dir = (fs::temp_directory_path() / "mox-link-XXXXXX").string();
  // mkdtemp writes the final name over the X's in run_dir, so the path is taken from it
  // afterwards.
  ASSERT_NE(::mkdtemp(run_dir.data()), nullptr);
  const fs::path run = run_dir;
  std::ofstream(dir / "node/a.txt") << "on the node\n";
  const std::string token = "fedcba9876543210fedcba9876543210";
  Tcp_node node(node_bin.string(), (dir / "node").string(), token);
  // An exit also ends the wait, so a node that dies at once fails here without using up the
  // minute.
  ASSERT_TRUE(within_a_minute([&] { return Tcp_node::port_open(node.port) || node.child.exited(); }) && !node.child.exited());

  const std::string env = "env -u MOX_SOCK -u MOX_REMOTE -u MOX_NODE_TOKEN XDG_RUNTIME_DIR=" + shq(run.string()) +
                          " HOME=" + shq((dir / "desk/home").string()) +
                          " MOX_SETTINGS_FILE=" + shq((dir / "desk/settings.cfg").string()) + " MOX_NO_WORKSPACE_DAEMON=1 ";
  // Through `exec` the shell becomes env and then mox under one pid, so the command line read and
  // the signal sent below concern the desktop itself.
  Child desktop({"/bin/sh", "-c",
                 "exec " + env + shq(mox.string()) + " desktop --headless --root " + shq((dir / "desk").string()) +
                     " --connect " + shq(node.endpoint()) + " 2>" + shq((dir / "desktop.err").string())},
                {});
  ASSERT_TRUE(within_a_minute([&] { return fs::exists(dir / "desk/.mox_remote") || desktop.exited(); }) && !desktop.exited())
      << slurp(dir / "desktop.err");
  std::string cmdline = slurp("/proc/" + std::to_string(desktop.pid) + "/cmdline");
  EXPECT_EQ(cmdline.find(token), std::string::npos) << cmdline;
  // The mask has one x for each of the token's 32 characters.
  EXPECT_NE(cmdline.find("tcp://" + std::string(token.size(), 'x') + "@127.0.0.1:"), std::string::npos) << cmdline;
  EXPECT_EQ(slurp(dir / "desk/.mox_remote").find(token), std::string::npos);

  // Commands run in a directory with no .mox_remote of its own, so the node has to come from
  // --root or from `extra`, which sets MOX_REMOTE after env has removed the inherited one.
  auto shell = [&](const std::string& words, const std::string& extra = "") {
    const fs::path out = dir / "shell.out";
    const int st = std::system(("cd " + shq((dir / "shell").string()) + " && " + env + extra + shq(mox.string()) +
                                " remote " + words + " >" + shq(out.string()) + " 2>&1 </dev/null")
                                   .c_str());
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out));
  };
  const std::string marker = " --root " + shq((dir / "desk").string());
  // The file's text becomes the value of a variable, so the line end has to go.
  std::string shown = slurp(dir / "desk/.mox_remote");
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
  const std::string remote = "MOX_REMOTE=" + shq(shown) + " ";
  for (const auto& [words, extra] : {std::pair{"cat a.txt" + marker, std::string()}, std::pair{std::string("cat a.txt"), remote}}) {
    SCOPED_TRACE(words + " " + extra);
    auto [status, out] = shell(words, extra);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "on the node\n");
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(run / "mox"))
    if (e.path().extension() == ".token") files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits; what remains is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::kill(desktop.pid, SIGTERM);
  // The token file may be judged gone only once the process has ended.
  desktop.wait();
  EXPECT_FALSE(fs::exists(files[0])) << "the token outlived the desktop";
  // The node still runs and the address is unchanged, but it carries the masked token, so without
  // the file the command has nothing to authenticate with.
  auto [status, out] = shell("cat a.txt", remote);
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("authentication required"), std::string::npos) << out;
  fs::remove_all(run);
}

}  // namespace
