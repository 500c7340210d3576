// A real `mox desktop --headless` as a child process in a private workspace, for the tests that
// drive it from outside as a user's shell or script would: they find it through the .mox_sock
// marker of its working directory.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include "child_start.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace Headless_desktop {

namespace fs = std::filesystem;

// Polls until the predicate holds or the deadline passes (generous, for a loaded machine).
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using Mox_test::slurp;

// Starts the desktop in SetUp and has it quit in TearDown; a desktop that does not quit when
// asked is killed and fails the test, since a clean exit is what its leak checks count on.
class Fixture : public testing::Test {
 protected:
  explicit Fixture(fs::path root) : root_(std::move(root)) {}

  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // Made before the fork: the child only execs.
    const std::string exe = MOX_BINARY_DIR + "/bin/mox";
    pid_ = ::fork();
    if (pid_ == 0) {
      in_child();
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (root_ / "settings.cfg").c_str(), 1);
      ::unsetenv("MOX_SOCK");
      ::execl(exe.c_str(), "mox", "desktop", "--headless", "--root", root_.c_str(), nullptr);
      ::_exit(127);
    }
    // The desktop is ready once its marker is there.
    ASSERT_NO_FATAL_FAILURE(wait_started(".mox_sock", "the desktop did not start"));
  }

  // Waits for a marker of the desktop's as long as the desktop is getting there.
  void wait_started(const char* marker, const char* what) {
    ASSERT_EQ(Child_start::wait_ready(pid_, [&] { return fs::exists(root_ / marker); }), "") << what;
  }

  void TearDown() override {
    if (pid_ > 0) {
      ask_quit();
      int st = 0;
      // Its way out (jobs, links and programs ended) is waited for while it is on it.
      if (auto why = Child_start::wait_ready(pid_, [&] { return ::waitpid(pid_, &st, WNOHANG) != 0; }); !why.empty()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        ADD_FAILURE() << "the desktop did not quit: it " << why;
      }
    }
    fs::remove_all(root_);
  }

  // Asks the desktop to quit the way the test's own client talks to it.
  virtual void ask_quit() = 0;
  // Runs in the desktop's process just before it starts, as the test runs (to change its user).
  virtual void in_child() {}

  fs::path root_;
  pid_t pid_ = -1;
};

// The desktop driven by scripts run with `mox janet run` in its workspace.
class Janet_fixture : public Fixture {
 protected:
  using Fixture::Fixture;

  void ask_quit() override { run_script("(mox/ipc-trigger-exec (mox/ipc-connect) \"Quit\")"); }

  // The exit status of the script and its output.
  std::pair<int, std::string> run_script(const std::string& code) {
    std::ofstream(root_ / "script.janet") << code;
    const std::string cmd = "cd " + root_.string() + " && env -u MOX_SOCK -u MOX_CTL_SOCK HOME=" +
                            (root_ / "home").string() + " " + MOX_BINARY_DIR + "/bin/mox janet run script.janet >" +
                            (root_ / "out").string() + " 2>&1";
    const int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(root_ / "out")};
  }
};

}  // namespace Headless_desktop
