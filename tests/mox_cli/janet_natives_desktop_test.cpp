// Janet scripts run by `mox janet run` against a real headless desktop: the panel natives open
// and change panels, put a compiled canvas, read snapshots and the desktop's state, and receive
// the exec event of a word the desktop hands on. The script finds the desktop as a user's
// would, through the .mox_sock marker of its working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mox_proto/panel_ipc/canvas_bin.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class JanetNativesDesktop : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(MOX_BINARY_DIR) / ("janet-natives-desktop-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (root_ / "settings.cfg").c_str(), 1);
      ::unsetenv("MOX_SOCK");
      ::execl(MOX_BINARY_DIR "/bin/mox", "mox", "desktop", "--headless", "--root", root_.c_str(), nullptr);
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(root_ / ".mox_sock") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(root_ / ".mox_sock")) << "the desktop did not start";
  }

  void TearDown() override {
    if (pid_ > 0) {
      run_script("(mox/ipc-trigger-exec (mox/ipc-connect) \"Quit\")");
      int st = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (::waitpid(pid_, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        ADD_FAILURE() << "the desktop did not quit";
      }
    }
    fs::remove_all(root_);
  }

  // Runs the script with `mox janet run` in the workspace; the exit status and its output.
  std::pair<int, std::string> run_script(const std::string& code) {
    std::ofstream(root_ / "script.janet") << code;
    const std::string cmd = "cd " + root_.string() + " && env -u MOX_SOCK -u MOX_CTL_SOCK HOME=" +
                            (root_ / "home").string() + " " MOX_BINARY_DIR "/bin/mox janet run script.janet >" +
                            (root_ / "out").string() + " 2>&1";
    const int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(root_ / "out")};
  }

  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(JanetNativesDesktop, ScriptDrivesPanelsAndHearsExecEvents) {
  mox_workspace::Canvas canvas{3, 64, 32, 0x101010ff, {mox_workspace::canvas::Rect{1, 2, 30, 10, 0, 0x00ff00ff, 0}}};
  std::ofstream(root_ / "canvas.bin", std::ios::binary) << Panel_ipc::encode_canvas_bin(canvas);

  const auto [status, out] = run_script(R"(
(def c (mox/ipc-connect))
(print "open " (mox/ipc-open? c))
(mox/ipc-subscribe c "natives-test")
(def id (mox/ipc-panel-open c nil nil "NOTE" :cyan :prose "Hello" "first" true))
(print "set-body " (mox/ipc-set-body c id "second body" false 0))
(print "append " (mox/ipc-append-body c id " and more"))
(print "canvas " (mox/ipc-put-canvas c id 1 (slurp "canvas.bin")))
(def snap (mox/ipc-panel-get c id))
(print "body " (snap :body) "|")
(print "badge " (snap :badge) " accent " (snap :accent) " mode " (snap :mode))
(print "listed " (truthy? (find |(= ($ :id) id) (mox/ipc-panels c))))
(def d (mox/ipc-get-desktop c))
(print "slot " (truthy? (find |(= ($ :panel-id) id) (d :slots))))
(print "palette " (type ((mox/ipc-get-appearance c) :palette)))
(print "exec " (mox/ipc-trigger-exec c "Hello" id))
(var ev nil)
(loop [_ :range [0 300] :until ev]
  (when-let [e (mox/ipc-poll-event c 100)]
    (when (= (e :type) :exec) (set ev e))))
(print "event " (ev :cmd) " " (= (ev :panel-id) id))
(let [[ok err] (protect (mox/ipc-set-body c 999999 "x" false 0))] (print "bad " ok " " err))
(print "still " (mox/ipc-open? c))
)");
  ASSERT_EQ(status, 0) << out;
  for (const char* line :
       {"open true\n", "set-body true\n", "append true\n", "canvas true\n", "body second body and more|\n",
        "badge NOTE accent cyan mode prose\n", "listed true\n", "slot true\n", "palette table\n", "exec true\n",
        "event Hello true\n", "still true\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_NE(out.find("bad false mox/ipc: "), std::string::npos) << out;
}

}  // namespace
