// `mox desktop` offering to hot-upgrade the multiplexer daemon of an SSH node whose session has a
// running program: what it says without a terminal, with the policy `never`, and on a terminal
// (a pseudo-terminal here) when the answer is no and when it is the default yes. The node runs on
// this machine behind an ssh stand-in; the desktop is given another build of mox-node to stage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <string>
#include <string_view>
#include "test_files.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;

// Runs a command on a pseudo-terminal, answers the first "[Y/n] " prompt with the given line and
// prints everything the terminal showed.
constexpr std::string_view pty_driver = R"(import os, pty, select, sys
answer, argv = sys.argv[1], sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)
out, answered = b"", False
while True:
    ready, _, _ = select.select([fd], [], [], 120)
    if not ready:
        break
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
    if not answered and out.endswith(b"[Y/n] "):
        os.write(fd, answer.encode() + b"\n")
        answered = True
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(out.replace(b"\r\n", b"\n"))
sys.exit(os.waitstatus_to_exitcode(status))
)";

using Mox_test::slurp;

std::string in_single_quotes(const std::string& s) { return "'" + s + "'"; }

class DesktopCmdUpgrade : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(mox_) || !fs::exists(node_)) GTEST_SKIP() << "mox or mox-node is not built";
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    dir_ = fs::temp_directory_path() / std::format("mox-upgrade-{}", ::getpid());
    fs::remove_all(dir_);
    for (auto d : {"desk/home", "remote-home", "node"}) fs::create_directories(dir_ / d);
    // The ssh stand-in runs the remote command here, under a home of its own.
    std::ofstream(dir_ / "fake-ssh") << std::format(
        "#!/bin/sh\nfor last; do :; done\ncd / && HOME='{}' exec /bin/sh -c \"$last\" 2>>'{}'\n", (dir_ / "remote-home").string(),
        (dir_ / "ssh.log").string());
    ::chmod((dir_ / "fake-ssh").c_str(), 0755);
    std::ofstream(dir_ / "on_terminal.py") << pty_driver;
    // Another build of the node program: the same program with other bytes, so another build id.
    newer_ = dir_ / "mox-node-b";
    fs::copy_file(node_, newer_);
    std::ofstream(newer_, std::ios::app | std::ios::binary) << "second build";
    ::chmod(newer_.c_str(), 0755);
    target_ = "ssh://me@localhost" + (dir_ / "node").string();

    auto spawned = run(std::format("{} remote spawn --connect {} 'exec sleep 300'", in_single_quotes(mox_.string()), in_single_quotes(target_)));
    auto at = spawned.find("os_pid: ");
    ASSERT_NE(at, std::string::npos) << spawned << slurp(dir_ / "ssh.log");
    job_pid_ = std::stoi(spawned.substr(at + 8));
  }
  void TearDown() override {
    if (!dir_.empty()) {
      (void)run(std::format("{} remote mux-stop --connect {}", in_single_quotes(mox_.string()), in_single_quotes(target_)));
      if (job_pid_ > 1) ::kill(job_pid_, SIGTERM);
      fs::remove_all(dir_);
    }
  }

  // The environment every program of the test runs in: the ssh stand-in, the node build the first
  // link copies, no QUIC fast lane, a desktop without its own workspace daemon.
  std::string env() const {
    return std::format(
        "env -u MOX_SOCK HOME={} MOX_SETTINGS_FILE={} MOX_SSH_CMD={} MOX_NODE_BIN={} MOX_NO_QUIC=1 "
        "MOX_MUX_IDLE_TIMEOUT=60 MOX_NO_WORKSPACE_DAEMON=1 ",
        in_single_quotes((dir_ / "desk/home").string()), in_single_quotes((dir_ / "desk/settings.cfg").string()),
        in_single_quotes((dir_ / "fake-ssh").string()), in_single_quotes(node_.string()));
  }
  // The command's standard output and error together.
  std::string run(const std::string& command) const {
    const fs::path out = dir_ / "out.txt";
    const auto line = std::format("cd {} && {}{} > {} 2>&1", in_single_quotes(dir_.string()), env(), command, in_single_quotes(out.string()));
    last_status_ = std::system(line.c_str());
    return slurp(out);
  }
  std::string desktop(const std::string& policy) const {
    return std::format("{} desktop --headless --max-frames 3 --root {} --connect {} --node-bin {} --upgrade-node {}",
                       in_single_quotes(mox_.string()), in_single_quotes((dir_ / "desk").string()), in_single_quotes(target_), in_single_quotes(newer_.string()), policy);
  }

  fs::path mox_ = MOX_BINARY_DIR + "/bin/mox";
  fs::path node_ = MOX_BINARY_DIR + "/bin/mox-node";
  fs::path dir_, newer_;
  std::string target_;
  int job_pid_ = -1;
  mutable int last_status_ = -1;
};

TEST_F(DesktopCmdUpgrade, TheUpgradeIsOfferedAsThePolicyAndTheTerminalAllowAndTheProgramRunsOn) {
  // With `never` the desktop only notes the staged build, and names both builds.
  auto never = run(desktop("never") + " < /dev/null");
  EXPECT_EQ(last_status_, 0) << never;
  const std::string note = "Note: remote mox-node mux-daemon is build ";
  auto at = never.find(note);
  ASSERT_NE(at, std::string::npos) << never << slurp(dir_ / "ssh.log");
  const auto running = never.substr(at + note.size(), never.find(' ', at + note.size()) - at - note.size());
  const std::string staged_key = "(staged build ";
  const auto s = never.find(staged_key, at) + staged_key.size();
  const auto staged = never.substr(s, never.find(';', s) - s);
  ASSERT_FALSE(running.empty());
  ASSERT_NE(running, staged);
  EXPECT_NE(never.find(std::format("{}{} (staged build {}; 1 running program(s), 0 persisted panel(s)). Click UpgradeNode in "
                                   "+Mux or run `mox remote mux-upgrade` when ready.",
                                   note, running, staged)),
            std::string::npos)
      << never;

  // Asked, without a terminal to ask on: the staged update is only reported.
  auto piped = run(desktop("ask") + " < /dev/null");
  EXPECT_EQ(last_status_, 0) << piped;
  EXPECT_NE(piped.find(std::format("Remote mox-node update staged ({} → {}; 1 running program(s)). Click UpgradeNode in +Mux "
                                   "or run `mox remote mux-upgrade -y` for zero-downtime upgrade.",
                                   running, staged)),
            std::string::npos)
      << piped;
  EXPECT_EQ(piped.find("[Y/n]"), std::string::npos) << piped;

  const auto prompt = std::format(
      "Remote mox-node update available (running build {} → local build {}).\nActive session on ", running, staged);
  // On a terminal it asks; no keeps the running build.
  auto declined = run(std::format("python3 on_terminal.py n {}", desktop("ask")));
  EXPECT_EQ(last_status_, 0) << declined;
  EXPECT_NE(declined.find(prompt), std::string::npos) << declined;
  EXPECT_NE(declined.find(": 1 running program(s), 0 persisted panel(s).\nHot-upgrade mox-node in place now"), std::string::npos)
      << declined;
  EXPECT_NE(declined.find(std::format("Keeping running mox-node build {} (click UpgradeNode in +Mux or run `mox remote "
                                      "mux-upgrade` anytime).",
                                      running)),
            std::string::npos)
      << declined;
  EXPECT_EQ(declined.find("Hot-upgraded"), std::string::npos) << declined;

  // The default answer upgrades in place; the program keeps running through it.
  auto accepted = run(std::format("python3 on_terminal.py '' {}", desktop("ask")));
  EXPECT_EQ(last_status_, 0) << accepted;
  EXPECT_NE(accepted.find(prompt), std::string::npos) << accepted;
  EXPECT_NE(accepted.find(std::format("Hot-upgraded remote mox-node in-place ({} → {}, pid ", running, staged)), std::string::npos)
      << accepted << slurp(dir_ / "ssh.log");
  EXPECT_NE(accepted.find("1 running program(s) & 0 panel(s) preserved, 0 restarts)"), std::string::npos) << accepted;
  EXPECT_EQ(::kill(job_pid_, 0), 0) << "the program was lost in the upgrade";

  // Now the builds match: nothing is offered.
  auto again = run(desktop("ask") + " < /dev/null");
  EXPECT_EQ(again.find("update staged"), std::string::npos) << again;
}

}  // namespace
