#pragma once
// A virtual X server for the tests that open real windows.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace Xvfb_test {

// A virtual X server on a display it picks itself (-displayfd), so parallel runs never share one.
struct Xvfb {
  pid_t pid = -1;
  std::string display;

  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // Its keymap compiler's warnings are not the test's output.
      if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it accepts connections.
    std::string num;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid > 0 && std::chrono::steady_clock::now() < until && (num.empty() || num.back() != '\n')) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      num += c;
    }
    close(fds[0]);
    if (!num.empty() && num.back() == '\n') display = ":" + num.substr(0, num.size() - 1);
  }
  ~Xvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace Xvfb_test
