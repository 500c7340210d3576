// The typed capture and signal sender against this machine and real processes.

#include "mox_native_core/sysmon.hpp"
#include "mox_sysmon/sample.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sysmon = Mox_native_core::Sysmon;

namespace {

// A process that waits for signals until one ends it; reaped (killed if need be) on scope exit.
struct Child {
  pid_t pid = -1;
  Child() {
    pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  int wait(int flags) {
    int status = 0;
    if (waitpid(pid, &status, flags) != pid) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) pid = -1;
    return status;
  }
};

// A live process (other than pid 1) whose owner is not this process's user.
std::optional<pid_t> foreign_process() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (stat(e.path().c_str(), &st) != 0) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (pid > 1 && st.st_uid != geteuid()) return pid;
  }
  return std::nullopt;
}

TEST(Sysmon, CaptureWireDecodesAndHoldsThisProcess) {
  const std::string bytes = sysmon::capture_wire();
  ASSERT_FALSE(bytes.empty());
  auto s = mox_sysmon::decode_raw_sample(bytes);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->os_arch.rfind("linux/", 0), 0u);
  EXPECT_GT(s->mem_total, 0);
  const int me = sysmon::current_pid();
  EXPECT_EQ(me, getpid());
  const mox_sysmon::smon_proc_t* self = nullptr;
  for (const auto& p : s->procs)
    if (p.pid == me) self = &p;
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ppid, getppid());
  EXPECT_GT(self->rss_bytes, 0);
  // The kernel keeps 15 bytes of the command name; the command line is whole up to 160.
  const std::string program = program_invocation_short_name;
  EXPECT_EQ(self->name, program.substr(0, 15));
  EXPECT_NE(self->cmdline.find(program), std::string::npos) << self->cmdline;
}

TEST(Sysmon, SendSignalCodeRefusalsAndErrors) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);

  struct Case {
    int pid, kind, want;
  } cases[] = {
      {1, 1, -1},          // init is never signalled
      {0, 2, -1},          // nor pid 0 ...
      {-5, 2, -1},         // ... nor a process group
      {getpid(), 0, -1},   // kinds outside 1..8 are refused before any system call
      {getpid(), 9, -1},
      {getpid(), -1, -1},
      {gone, 1, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(sysmon::send_signal_code(c.pid, c.kind), c.want) << c.pid << " " << c.kind;
}

TEST(Sysmon, SendSignalCodeReachesAChild) {
  Child child;
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(sysmon::send_signal_code(child.pid, 5), 0);  // STOP
  int status = child.wait(WUNTRACED);
  EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
  EXPECT_EQ(sysmon::send_signal_code(child.pid, 6), 0);  // CONT
  status = child.wait(WCONTINUED);
  EXPECT_TRUE(WIFCONTINUED(status));
  EXPECT_EQ(sysmon::send_signal_code(child.pid, 7), 0);  // USR1: its default action ends the process
  status = child.wait(0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR1);
}

TEST(Sysmon, SendSignalCodeToAnotherUsersProcessIsNotPermitted) {
  if (geteuid() != 0) {
    auto target = foreign_process();
    if (!target) GTEST_SKIP() << "no process of another user is visible here";
    EXPECT_EQ(sysmon::send_signal_code(*target, 6), -3);
    return;
  }
  // As root nothing is foreign: an unprivileged child tries a root process in a session of its
  // own (SIGCONT within one session is allowed whatever the owner; KILL must not reach the test).
  pid_t target = fork();
  if (target == 0) {
    setsid();
    for (;;) pause();
  }
  ASSERT_GT(target, 0);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(sysmon::send_signal_code(target, 2) == -3 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  kill(target, SIGKILL);
  waitpid(target, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
