#pragma once
// A headless desktop started as a user starts it, and the CPU its threads have used, for the
// benchmarks that watch a whole desktop from outside: read from the scheduler's count of each
// thread's time on a CPU (/proc/PID/task/*/schedstat).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>

namespace Bench_desktop {

namespace fs = std::filesystem;

struct Thread_cpu {
  std::string comm;
  long long ns = 0;  // time on a CPU
};

inline std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

inline std::map<int, Thread_cpu> threads_of(pid_t pid) {
  std::map<int, Thread_cpu> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    const std::string sched = first_line(e.path() / "schedstat");
    if (sched.empty()) continue;
    out[std::stoi(e.path().filename().string())] = Thread_cpu{first_line(e.path() / "comm"), std::stoll(sched)};
  }
  return out;
}

inline long long total_ns(const std::map<int, Thread_cpu>& threads) {
  long long n = 0;
  for (auto& [tid, t] : threads) n += t.ns;
  return n;
}

// `mox desktop --headless` in ROOT, with a home and a settings file of its own there and its own
// workspace daemon.
inline pid_t start_desktop(const fs::path& root) {
  fs::create_directories(root / "home");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
    ::unsetenv("MOX_SOCK");
    ::unsetenv("MOX_NO_WORKSPACE_DAEMON");
    ::execl(MOX_BINARY_DIR "/bin/mox", "mox", "desktop", "--headless", "--root", root.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

// TERM, then KILL when the process has not ended 5 s later; reaped either way.
inline void end(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st = 0;
  pid_t got = 0;
  for (int i = 0; i < 500 && (got = ::waitpid(pid, &st, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
}

}  // namespace Bench_desktop
