/*
 * Runs real shells to check that values, arguments, signals and failures pass through the launcher
 * unchanged. The script text is first tried under each shell found, then the blocking and the
 * spawning calls are used as a server would use them. Children inherit signal dispositions, the
 * signal mask and resource limits, so tests that alter these either restore them or work in a
 * forked process. Exit codes follow the shell's custom of 128 plus the signal number, and 127
 * stands for a command that was not started.
 */
#include "mox_node_srv/srv_common/shell.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_node_srv/srv_common/file_io.hpp"
#include "srv_common_fixture.hpp"

// POSIX leaves it to the program to declare this variable; it hands the current environment to
// posix_spawn.
extern char** environ;

using namespace Srv_common;
using srv_test::Env_guard;
using srv_test::Temp_dir;
namespace fs = std::filesystem;

namespace {

// Runs the script exactly as spawn_shell_process hands it to /bin/sh, but under the given shell.
std::pair<int, std::string> run_under(const std::string& shell, const std::string& script, const std::string& name,
                                      const std::string& cwd, const std::string& cmd, const std::string& path) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  // Error output shares the pipe, so a shell's complaint appears in the text that a failing check
  // prints.
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  // After -c and the script, the name becomes $0, the directory $1, the command $2 and the path
  // $3.
  std::vector<std::string> args{shell, "-c", script, name, cwd, cmd, path};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change or move until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(::posix_spawn(&pid, shell.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // The pipe is read to its end before the wait, because a child with more output than the pipe
  // holds would otherwise never exit.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  auto w = waitpid_nointr(pid);
  return {w ? exit_code_of_status(w->second) : -1, out};
}

std::vector<std::string> shells() {
  std::vector<std::string> out;
  for (const char* s : {"/bin/dash", "/bin/bash", "/bin/sh"})
    if (::access(s, X_OK) == 0) out.emplace_back(s);
  return out;
}

// Each value upsets a different kind of careless quoting: single quotes, expansion, trailing
// newlines, a closing backslash, empty text, outer blanks, wildcards, and text that looks like an
// option.
const std::vector<std::string> awkward_values = {
    "it's", "a \"b\" c", "$HOME `id` $(id) ${X:-y}", "line1\nline2\n", "back\\slash\\", "", "  spaced  ", "*?[a]",
    "-n", "'''",
};

}  // namespace

TEST(Shell, QuotingTexts) {
  // A single quote cannot be escaped inside single quotes, so the text is closed, the quote is
  // added in double quotes, and the text is opened again.
  EXPECT_EQ(shell_quote_posix("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote_posix("a b"), "'a b'");
  EXPECT_EQ(shell_quote_posix(""), "''");
  // For batch files the quotes and line breaks are removed, not escaped, so the value itself
  // changes.
  EXPECT_EQ(sanitize_batch_val("a\"b\r\n"), "ab");
}

TEST(Shell, ValuesAndPositionalArgumentsArriveUnchangedInDashAndBash) {
  auto available = shells();
  ASSERT_GE(available.size(), 2u) << "dash and bash are part of the build root";
  Exports exports;
  for (std::size_t i = 0; i < awkward_values.size(); ++i) exports.emplace_back("V" + std::to_string(i), awkward_values[i]);
  auto script = shell_script(false, exports);
  ASSERT_TRUE(script.has_value());
  Temp_dir tmp;
  std::string odd_dir = tmp / "dir with 'quote' and $x";
  fs::create_directories(odd_dir);
  for (const auto& sh : available) {
    for (std::size_t i = 0; i < awkward_values.size(); ++i) {
      // printf with %s adds no newline and does not take "-n" as an option, as echo might, so the
      // output can be compared byte for byte.
      std::string cmd = "printf '%s' \"$V" + std::to_string(i) + "\"";
      auto [code, out] = run_under(sh, *script, "mox-test", odd_dir, cmd, "/extra/bin");
      EXPECT_EQ(code, 0) << sh;
      EXPECT_EQ(out, awkward_values[i]) << sh << " value " << i;
    }
    auto [code, out] = run_under(sh, *script, "mox-test", odd_dir,
                                 "printf '%s|%s|%s|' \"$0\" \"$1\" \"$3\"; pwd; printf '%s' \"$PATH\" | cut -d: -f1",
                                 "/extra/bin");
    EXPECT_EQ(code, 0) << sh << out;
    // The third argument is also put in front of PATH, which is why its first entry reads
    // /extra/bin.
    EXPECT_EQ(out, "mox-test|" + odd_dir + "|/extra/bin|" + odd_dir + "\n/extra/bin\n") << sh;
    // The command text itself is evaluated, as a shell would: its words expand inside the child.
    auto [c2, o2] = run_under(sh, *script, "n", "/", "X=1; echo \"$X$X\"", "");
    EXPECT_EQ(o2, "11\n") << sh;
    // A working directory that does not exist stops the command before it runs.
    auto [c3, o3] = run_under(sh, *script, "n", tmp / "missing", "echo ran", "");
    EXPECT_NE(c3, 0) << sh;
    EXPECT_EQ(o3.find("ran"), std::string::npos) << sh;
  }
}

TEST(Shell, BadVariableNamesAreRefusedNeverWritten) {
  for (const char* bad : {"", "1X", "A-B", "X;touch pwned", "X=Y", "A B", "$(id)"}) {
    auto s = shell_script(false, {{bad, "v"}});
    EXPECT_FALSE(s.has_value()) << bad;
    auto [code, out] = exec_shell_blocking("/", "echo ran", "", {{bad, "v"}});
    // The bad name is caught before a shell is started: the result is an error text and 127, not
    // the command's output.
    EXPECT_EQ(code, 127) << bad;
    EXPECT_TRUE(out.starts_with("exec error (export ")) << out;
  }
  EXPECT_TRUE(shell_script(false, {{"_ok_9", "v"}}).has_value());
}

TEST(Shell, ExecBlockingResults) {
  Temp_dir tmp;
  Env_guard env;
  // Temporary files go to a directory of their own, so that the last check can tell whether any
  // are left.
  env.set("TMPDIR", tmp / "t");
  fs::create_directories(tmp / "t");
  struct Case {
    std::string cmd, input;
    int code;
    std::string out;
  } cases[] = {
      {"echo $1", "", 0, tmp.path() + "\n"},
      {"exit 3", "", 3, ""},
      {"cat", "hi", 0, "hi"},
      {"echo out; echo err >&2", "", 0, "out\nerr\n"},
      {"kill -TERM $$", "", 143, ""},
      {"printf '%s' \"$GREETING\"", "", 0, "it's \"$x\"\n`ok`"},
  };
  for (const auto& c : cases) {
    auto r = exec_shell_blocking(tmp.path(), c.cmd, c.input, {{"GREETING", "it's \"$x\"\n`ok`"}});
    EXPECT_EQ(r, (std::pair{c.code, c.out})) << c.cmd;
  }
  auto big = exec_shell_blocking(tmp.path(), "head -c 614400 /dev/zero", "");
  EXPECT_EQ(big.first, 0);
  // The command writes 614,400 bytes, the captured text stops at the cap, and the surplus does not
  // turn the exit code into a failure.
  EXPECT_EQ(big.second.size(), static_cast<std::size_t>(shell_capture_cap));
  auto missing = exec_shell_blocking(tmp / "missing", "echo ran", "");
  EXPECT_NE(missing.first, 0);
  EXPECT_EQ(missing.second.find("ran"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp / "t")) << "temporary files were left behind";
}

TEST(Shell, ProgramsGetTheDefaultSigpipeBackFromAServerThatIgnoresIt) {
  ignore_sigpipe_once();
  Temp_dir tmp;
  // With SIGPIPE inherited as ignored, yes would report a write error once head is done.
  auto r = exec_shell_blocking(tmp.path(), "yes | head -c 4", "");
  // head passes on four bytes, two lines of "y". The exit code is that of head, so a complaint
  // from yes could only show up in the text.
  EXPECT_EQ(r, (std::pair{0, std::string("y\ny\n")}));
}

TEST(Shell, ProgramsDoNotInheritTheSignalsAServerBlocks) {
  Temp_dir tmp;
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  // The job signals itself: with SIGTERM blocked it would go on and print.
  auto r = exec_shell_blocking(tmp.path(), "grep SigBlk /proc/self/status; kill -TERM $$; echo survived", "");
  // The mask is restored before the checks, so a failing one cannot leave the signals blocked for
  // later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_NE(r.second.find("SigBlk:\t0000000000000000"), std::string::npos) << r.second;
  EXPECT_EQ(r.second.find("survived"), std::string::npos) << r.second;
  EXPECT_EQ(r.first, 128 + SIGTERM) << r.second;
}

TEST(Shell, HangUpFlagKeepsTheShellAlive) {
  for (bool nohup : {false, true}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The shell sends the hang-up to itself, so the outcome does not depend on timing: with the
    // flag it goes on to print, without it it dies with 128 + 1.
    auto pid = spawn_shell_process(std::nullopt, nohup, "mox-mux", {}, "/", "kill -HUP $$; echo alive", p[0], p[1]);
    ASSERT_TRUE(pid.has_value());
    ::close(p[1]);
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    auto w = waitpid_nointr(*pid);
    ASSERT_TRUE(w.has_value());
    if (nohup) {
      EXPECT_EQ(out, "alive\n");
      EXPECT_EQ(exit_code_of_status(w->second), 0);
    } else {
      EXPECT_EQ(exit_code_of_status(w->second), 128 + SIGHUP);
    }
  }
}

// The input file cannot be written (a file-size limit): the command must not run on a cut input.
TEST(Shell, InputWriteFailureIsReportedNotRunOnEmptyInput) {
  Temp_dir tmp;
  std::string marker = tmp / "ran";
  // The limit and the ignored signal would last for the rest of the test program, and a lowered
  // hard limit cannot be raised again without privilege, so they are set in a child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills a process that writes past the limit. Ignored, it lets the
    // write fail with an error that can be reported.
    std::signal(SIGXFSZ, SIG_IGN);
    // The 5,000 bytes of input are well past the limit of 1,000.
    rlimit lim{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto [code, out] = exec_shell_blocking("/", "touch " + shell_quote_posix(marker), std::string(5000, 'x'));
    ::_exit(code == 127 && out.starts_with("exec error (write): ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // touch makes an empty file, which the size limit would not prevent, so its absence shows that
  // the command did not run.
  EXPECT_FALSE(fs::exists(marker));
}
