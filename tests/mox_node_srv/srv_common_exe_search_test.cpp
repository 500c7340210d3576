/*
 * Checks how programs are found on disk: the order of directories searched, which build
 * directories count and which file wins, as well as the link kept to the running binary, the local
 * model check and the agent list. The fixture points HOME and the models directory into a fresh
 * temporary tree, and the tests then steer the code through PATH, HOME and the working directory.
 * Those settings belong to the whole process, so scoped guards put them back when a test ends.
 */
#include "mox_node_srv/srv_common/exe_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "srv_common_fixture.hpp"

using namespace Srv_common;
using srv_test::Env_guard;
using srv_test::Temp_dir;
namespace fs = std::filesystem;

namespace {

// The mode is set by chmod after the write because chmod ignores the umask, so 0644 and 0755 come
// out exactly. Callers count on write_file to create missing parent directories.
void make_file(const std::string& p, mode_t mode) {
  srv_test::write_file(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), mode);
}

// Asks the kernel for the binary's absolute path, so the answer holds after a test changes the
// working directory.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

class ExeSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tmp / "home").set("MOX_MODELS_DIR", tmp / "models").set("MOX_LLAMA_SERVER", std::nullopt);
    fs::create_directories(tmp / "home");
  }
  // Declared before env, so it is destroyed after it: the environment is restored before the
  // directory it pointed into is removed.
  Temp_dir tmp;
  Env_guard env;
};

}  // namespace

TEST_F(ExeSearch, SearchOrderAndPathEntries) {
  // Only /x may come out of this: the empty entries around the colons must add no directory.
  env.set("PATH", "::/x::");
  std::vector<std::string> want{tmp / "home/.cache/mox/cli", fs::path(self_exe()).parent_path().string()};
  srv_test::Cwd_guard cwd(tmp.path());  // the executable is not inside it
  auto dirs = augmented_search_dirs();
  want.insert(want.end(), {"/x", tmp / "home/.local/bin", tmp / "home/.npm-global/bin", tmp / "home/.cargo/bin",
                           "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"});
  EXPECT_EQ(dirs, want);
  env.set("PATH", std::nullopt).set("HOME", "");
  // Of the ten directories above, the cache one and three others hang on HOME and /x came from
  // PATH, which leaves 10 - 4 - 1 = 5.
  EXPECT_EQ(augmented_search_dirs().size(), 5u);  // exe dir and the fixed four
}

TEST_F(ExeSearch, DevelopmentBuildDirsOnlyForAProgramBuiltInThatTree) {
  {
    srv_test::Cwd_guard cwd(tmp.path());
    EXPECT_EQ(local_build_bin_dirs().size(), 1u);
    make_file(tmp / "_build/install/default/bin/mox", 0755);
    EXPECT_EQ(find_local_mox_exe(), std::nullopt) << "a planted mox in the working directory was trusted";
  }
  // Two levels up from the binary, so the working directory now contains the running program and
  // its build directories are accepted.
  std::string above = fs::path(self_exe()).parent_path().parent_path().string();
  srv_test::Cwd_guard cwd(above);
  auto dirs = local_build_bin_dirs();
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[1], above + "/_build/install/default/bin");
  EXPECT_EQ(dirs[2], above + "/_build/default/bin");
}

// The first existing non-directory along the search order wins: a directory of that name is
// skipped, a file that cannot be run is not (it fails with the system's reason when started).
TEST_F(ExeSearch, FindExecutableTakesTheFirstFileInOrder) {
  fs::create_directories(tmp / "a/tool");
  make_file(tmp / "b/tool", 0644);
  make_file(tmp / "c/tool", 0755);
  make_file(tmp / "d/only-here", 0755);
  fs::create_directories(tmp / "e/sh");
  make_file(tmp / "e/here", 0600);
  const std::string abcd = (tmp / "a") + ":" + (tmp / "b") + ":" + (tmp / "c") + ":" + (tmp / "d");
  struct Case {
    std::string what, path, name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a directory is skipped, a file without execute permission is found", abcd, "tool", tmp / "b/tool"},
      {"further along the path", abcd, "only-here", tmp / "d/only-here"},
      {"a name with a slash is that path alone, runnable or not", abcd, tmp / "b/tool", tmp / "b/tool"},
      {"a name with a slash that is a directory", abcd, tmp / "a/tool", std::nullopt},
      {"./ is a path too, not searched", abcd, "./no-such-tool-here", std::nullopt},
      {"nowhere", abcd, "no-such-tool-anywhere", std::nullopt},
      {"an sh directory ahead of the system's", tmp / "e", "sh", std::nullopt},
      {"a path entry's own file, mode 0600", tmp / "e", "here", tmp / "e/here"},
  };
  for (const auto& c : cases) {
    env.set("PATH", c.path);
    // PATH holds only a directory named sh here, yet the search still reaches the fixed system
    // directories. Which of them has sh depends on the machine, so this case's want is not
    // compared.
    if (c.name == "sh") {
      // Only the system's own directories have one: the first of them that does.
      auto sh = find_executable("sh");
      ASSERT_TRUE(sh) << c.what;
      EXPECT_TRUE(*sh == "/usr/local/bin/sh" || *sh == "/usr/bin/sh" || *sh == "/bin/sh") << c.what << ": " << *sh;
      continue;
    }
    EXPECT_EQ(find_executable(c.name), c.want) << c.what;
  }
  // A character device passes: the check is for something that exists and is no directory, not for
  // a regular file in the stat sense.
  EXPECT_TRUE(is_regular_file("/dev/null"));
  EXPECT_FALSE(is_regular_file(tmp.path()));
  EXPECT_FALSE(is_regular_file(tmp / "missing"));
}

TEST_F(ExeSearch, ShimIsWrittenOnceAndReplacedWhenTheTargetChanges) {
  // The test binary's name starts with "mox", so it is itself an acceptable target.
  srv_test::Cwd_guard cwd(tmp.path());
  auto first = ensure_mox_cli_shim();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, tmp / "home/.cache/mox/cli/mox");
  EXPECT_EQ(fs::read_symlink(*first).string(), resolve_self_executable().first);
  // lstat describes the link itself; stat would follow it and give the target's inode, which stays
  // the same even if the link were recreated.
  struct stat a {}, b {};
  ASSERT_EQ(::lstat(first->c_str(), &a), 0);
  EXPECT_EQ(ensure_mox_cli_shim(), first);
  ASSERT_EQ(::lstat(first->c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "an up-to-date shim was rewritten";
  fs::remove(*first);
  fs::create_symlink("/elsewhere/mox", *first);
  EXPECT_EQ(ensure_mox_cli_shim(), first);
  EXPECT_EQ(fs::read_symlink(*first).string(), resolve_self_executable().first);
  // The replacement must leave no temporary name carrying this process's id beside the link.
  EXPECT_FALSE(fs::exists(*first + "." + std::to_string(::getpid()) + ".tmp"));
  env.set("HOME", "");
  EXPECT_EQ(ensure_mox_cli_shim(), std::nullopt);
}

TEST_F(ExeSearch, LocalModelNeedsAServerAndAModelWithinTwoLevels) {
  make_file(tmp / "llama-server", 0755);
  env.set("MOX_LLAMA_SERVER", tmp / "llama-server");
  srv_test::write_file(tmp / "models/m.gguf", "abc");
  EXPECT_FALSE(has_optional_local_model_ready());
  srv_test::write_file(tmp / "models/a/b/c/m.gguf", "abcdef");
  EXPECT_FALSE(has_optional_local_model_ready());
  srv_test::write_file(tmp / "models/.cache/m.gguf", "abcdef");
  EXPECT_FALSE(has_optional_local_model_ready());
  srv_test::write_file(tmp / "models/x/M.GGUF", "");
  // Files from the earlier steps stay in place, so this one alone turns the answer to true: 1 GiB,
  // one directory down, with an upper-case extension.
  fs::resize_file(tmp / "models/x/M.GGUF", 1ull << 30);  // sparse
  EXPECT_TRUE(has_optional_local_model_ready());
  // The server is still set, but the models are now looked for under a directory that was never
  // created, so a server alone is not enough.
  env.set("MOX_MODELS_DIR", std::nullopt).set("MOX_HOME", tmp / "mh");
  EXPECT_FALSE(has_optional_local_model_ready());
}

TEST_F(ExeSearch, AgentsInTheirReportingOrder) {
  // Created in the opposite order to the one expected below, so creation order cannot explain the
  // result.
  make_file(tmp / "bin/codex", 0755);
  make_file(tmp / "bin/claude", 0755);
  env.set("PATH", tmp / "bin");
  auto agents = discover_node_agents();
  // Tools of the build root itself may follow; the two installed here come first, in order.
  ASSERT_GE(agents.size(), 2u);
  EXPECT_EQ(agents[0], "claude");
  EXPECT_EQ(agents[1], "codex");
  // The fixture unset the server variable and no model was written, so the local entry must be
  // absent.
  EXPECT_EQ(std::find(agents.begin(), agents.end(), "mox-local"), agents.end());
}
