/*
 * Checks small native helpers against the running machine: hashing of a string slice, polling of a
 * pipe end, the platform pair and the detaching of a daemon. The tests share no state, and those
 * that need a pipe or a child process make their own.
 */
#include "mox_native_core/native_core.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nc = Mox_native_core;

TEST(NativeCore, Blake3SlicesAreBoundsChecked) {
  const std::string ten = "0123456789";
  EXPECT_EQ(nc::blake3_bigstring(ten, 10, 0), nc::blake3_string(""));
  EXPECT_EQ(nc::blake3_bigstring(ten, 2, 3), nc::blake3_string("234"));
  EXPECT_EQ(nc::blake3_string("").size(), 32u);
  struct Case {
    long long offset, length;
  };
  // An empty slice may start at offset 10, the end of the ten bytes, but offset 11 is refused even
  // with length 0. Case{5, 6} would end at 11, one past the end.
  for (const auto& c : {Case{5, 6}, Case{-1, 2}, Case{0, -1}, Case{11, 0}, Case{1, (1ll << 62)}}) {
    try {
      nc::blake3_bigstring(ten, c.offset, c.length);
      ADD_FAILURE() << c.offset << "," << c.length;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Mox_native_core.blake3_bigstring: slice out of bounds");
    }
  }
}

TEST(NativeCore, PollFdOnAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(nc::poll_fd(fds[0], false, 0), nc::Poll_result::Timeout);
  EXPECT_EQ(nc::poll_fd(fds[1], true, 0), nc::Poll_result::Ready);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The byte is already in the pipe, so the negative timeout has nothing to wait for.
  EXPECT_EQ(nc::poll_fd(fds[0], false, -1), nc::Poll_result::Ready);
  close(fds[1]);
  // A hang-up is readable (the read sees the end); a reader gone makes writing an error.
  EXPECT_EQ(nc::poll_fd(fds[0], false, 100), nc::Poll_result::Ready);
  close(fds[0]);
  int again[2];
  ASSERT_EQ(pipe(again), 0);
  close(again[0]);
  EXPECT_EQ(nc::poll_fd(again[1], true, 100), nc::Poll_result::Error);
  close(again[1]);
  EXPECT_EQ(nc::poll_fd(-1, false, 0), nc::Poll_result::Error);
}

TEST(NativeCore, HostOsArch) {
  EXPECT_EQ(nc::host_os_arch(), (std::pair<std::string, std::string>{"linux", "x86_64"}));
}

TEST(NativeCore, DetachDaemonLeavesTheSessionAndIgnoresHangups) {
  // Detaching changes the session and the signal handling of the whole process, so it happens in a
  // child and only the exit status comes back.
  const pid_t pid = fork();
  if (pid == 0) {
    nc::detach_daemon();
    struct sigaction hup{}, pipe_sa{};
    sigaction(SIGHUP, nullptr, &hup);
    sigaction(SIGPIPE, nullptr, &pipe_sa);
    const bool ok = getsid(0) == getpid() && hup.sa_handler == SIG_IGN && pipe_sa.sa_handler == SIG_IGN;
    _exit(ok ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
