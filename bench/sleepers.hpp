#pragma once
// Idle processes for the process-monitor benchmarks: a machine brought to a known number of
// processes so that captures of different runs walk tables of one size.

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace bench_procs {

inline int count_processes() {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
    closedir(d);
  }
  return n;
}

// Sleeping children that bring the machine to at least `target` processes; killed on destruction.
class Sleepers {
 public:
  explicit Sleepers(int target) {
    char a0[] = "sleep", a1[] = "600";
    char* argv[] = {a0, a1, nullptr};
    for (int missing = target - count_processes(); missing > 0; --missing) {
      pid_t pid;
      if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
    // Let the children finish exec'ing, so the first capture sees them as they will stay.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Sleepers() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace bench_procs
