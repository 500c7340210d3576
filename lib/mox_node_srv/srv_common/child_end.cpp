#include "mox_node_srv/srv_common/child_end.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "mox_native_core/fd.hpp"

namespace Srv_common {

namespace {

// Whether the child ended within the time, without reaping it.
bool ended_within(pid_t pid, int pidfd, std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // cannot watch it: reap it the plain way
      continue;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    if (info.si_pid == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int end_child(pid_t pid, bool group, std::chrono::milliseconds grace) {
  Mox_native_core::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const pid_t target = group ? -pid : pid;
  (void)::kill(target, SIGTERM);
  const bool ended = ended_within(pid, pidfd.get(), grace);
  // A group's id cannot be taken by anyone else while its leader is not yet reaped: what outlived
  // the leader in it is killed too.
  if (!ended || group) (void)::kill(target, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace Srv_common
