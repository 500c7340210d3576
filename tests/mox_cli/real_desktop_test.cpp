// The command line against a real headless desktop: `mox desktop --headless` runs as a child
// process in a private workspace, and the `panel`, `plumb` and `setting` commands find it through
// its .mox_sock marker, as a user's shell would.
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

namespace {

namespace fs = std::filesystem;

struct Result {
  int status;
  std::string out, err;
};

class RealDesktop : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mox-real-desktop-" + std::to_string(::getpid()));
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
    // The desktop is ready once its marker is there.
    for (int i = 0; i < 1000 && !fs::exists(root_ / ".mox_sock"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(root_ / ".mox_sock")) << "the desktop did not start";
  }

  void TearDown() override {
    if (pid_ > 0) {
      mox("panel exec Quit");
      int st = 0;
      for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        ADD_FAILURE() << "the desktop did not quit";
      }
    }
    fs::remove_all(root_);
  }

  Result mox(const std::string& args, const std::string& input = "") {
    const std::string o = (root_ / "out").string(), e = (root_ / "err").string(), in = (root_ / "in").string();
    std::ofstream(in) << input;
    const std::string cmd = "cd " + root_.string() + " && env -u MOX_SOCK HOME=" + (root_ / "home").string() +
                            " MOX_SETTINGS_FILE=" + (root_ / "settings.cfg").string() + " " MOX_BINARY_DIR "/bin/mox " +
                            args + " <" + in + " >" + o + " 2>" + e;
    int st = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
      std::ifstream f(p);
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(o), slurp(e)};
  }

  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(RealDesktop, PanelCommandsRoundTrip) {
  Result opened = mox("panel open -t notes.mox -b 'first line'");
  ASSERT_EQ(opened.status, 0) << opened.err;
  const std::string id = opened.out.substr(0, opened.out.find('\n'));
  ASSERT_FALSE(id.empty());

  Result list = mox("panel list --tsv");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(id + "\tNOTEBOOK\tprose\t"), std::string::npos) << list.out;

  EXPECT_EQ(mox("panel get " + id).out, "first line\n");
  EXPECT_EQ(mox("panel update " + id + " -a second").out.rfind("updated panel " + id + " (", 0), 0u);
  EXPECT_EQ(mox("panel cat " + id).out, "first line\nsecond\n");
  Result meta = mox("panel get " + id + " --meta");
  EXPECT_NE(meta.out.find("panel_id: " + id + "\n"), std::string::npos) << meta.out;
  EXPECT_NE(meta.out.find("\n---\nfirst line\nsecond\n"), std::string::npos) << meta.out;

  Result canvas = mox("panel canvas " + id, "@canvas 64 32\nrect 0 0 10 10 #ff0000\n@endcanvas\n");
  EXPECT_EQ(canvas.out, "published 1 canvas frame(s) to panel " + id + " anchor 1\n") << canvas.err;

  Result sock = mox("panel sock");
  EXPECT_NE(sock.out.find(" panels)\n"), std::string::npos) << sock.out << sock.err;

  Result plumbed = mox("plumb notes.md:3");
  EXPECT_EQ(plumbed.out, "plumbed notes.md:3\n") << plumbed.err;

  Result missing = mox("panel get no-such-panel-here");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: no open panel matching \"no-such-panel-here\".\n");

  Result closed = mox("panel close " + id);
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out.rfind("closed panel " + id + " (", 0), 0u) << closed.out;
  EXPECT_EQ(mox("panel list --tsv").out.find(id + "\t"), std::string::npos);

  EXPECT_EQ(mox("setting set theme light").out, "\"light\"\n");
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Polls until the predicate holds or a deadline generous enough for a loaded machine passes.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The exit status, or -1 when the process ended by a signal or did not end in time (it is killed).
int wait_exit(pid_t pid) {
  int st = 0;
  if (!eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A desktop ended by SIGTERM or SIGINT tears down as when it quits: its socket file and the marker
// naming it go, and the exit status is 0. Two desktops share the root: the second's marker replaces
// the first's and must not outlive the second.
TEST(RealDesktopSignals, TerminationRunsTheTeardown) {
  const fs::path root = fs::temp_directory_path() / ("mox-desktop-signals-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  auto start = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", (root / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
      ::unsetenv("MOX_SOCK");
      ::execl(MOX_BINARY_DIR "/bin/mox", "mox", "desktop", "--headless", "--root", root.c_str(), nullptr);
      ::_exit(127);
    }
    return pid;
  };
  const fs::path marker = root / ".mox_sock";
  auto marker_addr = [&] {
    std::string t = read_text(marker);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  const pid_t first = start();
  ASSERT_TRUE(eventually([&] { return !marker_addr().empty(); })) << "the first desktop did not start";
  const std::string first_addr = marker_addr();
  const pid_t second = start();
  const bool second_up = eventually([&] { return !marker_addr().empty() && marker_addr() != first_addr; });
  const std::string second_addr = marker_addr();

  ::kill(second, SIGTERM);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(second_up) << "the second desktop did not start";
  EXPECT_NE(marker_addr(), second_addr) << "the marker names a desktop that has ended";
  if (second_addr.starts_with("/")) {
    EXPECT_FALSE(fs::exists(second_addr)) << second_addr;
  }

  ::kill(first, SIGINT);
  EXPECT_EQ(wait_exit(first), 0);
  if (first_addr.starts_with("/")) {
    EXPECT_FALSE(fs::exists(first_addr)) << first_addr;
  }
  fs::remove_all(root);
}

}  // namespace
