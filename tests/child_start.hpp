#pragma once
// Waiting for a program a test started (a desktop, a node) to get ready. Its start takes what the
// machine gives it: seconds alone, a minute beside a full parallel run. So the wait lasts as long as
// the program runs and uses the processor, and ends at once, with the reason, when it has exited,
// was killed or has stopped moving; a fixed deadline would fail a start that is only slow.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace Child_start {

struct Limits {
  // A process that used no processor time for this long is wedged (stopped, or waiting on
  // something that will not come); one that is merely starved still gets a share of every second.
  std::chrono::seconds stall{60};
  // The bound for a process that keeps running without ever getting ready, kept below the test's
  // own time-out so that the test reports why.
  std::chrono::seconds cap{200};
};

// The processor time used by the process and its reaped children, in clock ticks; none once it
// is gone.
inline std::optional<long long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name may hold spaces and parentheses: the fields are counted from its last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string skip;
  // The state (field 3) up to the minor faults of the children (field 13), then utime, stime,
  // cutime and cstime.
  for (int f = 3; f <= 13; ++f) fields >> skip;
  long long t[4] = {};
  if (!(fields >> t[0] >> t[1] >> t[2] >> t[3])) return std::nullopt;
  return t[0] + t[1] + t[2] + t[3];
}

// How a process ended, for a message.
inline std::string status_text(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
  return std::string("was killed by signal ") + std::to_string(info.si_status) + " (" + ::strsignal(info.si_status) + ")";
}

// Empty once `ready` holds; otherwise why it never will: the process ended (it is left for the
// caller to reap), stopped using the processor, or ran past the cap.
inline std::string wait_ready(pid_t pid, const std::function<bool()>& ready, Limits limits = {}) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto moved_at = start;
  std::optional<long long> last = cpu_ticks(pid);
  for (;;) {
    if (ready()) return {};
    siginfo_t info{};
    // WNOWAIT: the caller's own waitpid still reaps it, so the pid cannot be reused meanwhile.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return ready() ? std::string() : status_text(info);
    const auto now = clock::now();
    if (auto ticks = cpu_ticks(pid); ticks && (!last || *ticks != *last)) {
      last = ticks;
      moved_at = now;
    }
    if (now - moved_at >= limits.stall)
      return "used no processor time for " + std::to_string(limits.stall.count()) + " s";
    if (now - start >= limits.cap) return "was not ready after " + std::to_string(limits.cap.count()) + " s";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace Child_start
