// CPU of an idle `mox desktop --headless` with its workspace daemon, beside a bare 4 ms sleep
// loop run at the same time as a process of its own: both are measured over the same 10 s from
// /proc, the desktop thread by thread (/proc/PID/task/*/stat), so that a timer that spins shows
// up as the thread it runs on. Goal: the desktop within 1.3 times the loop's CPU.
//
// A third process gives the floor of the desktop's own pacing: the 4 ms loop with a thread beside
// it that waits 10 ms at a time, as an idle frame loop and an idle workspace daemon do, and does
// nothing else. The desktop cannot go below it while it keeps those two waits.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto span = 10s;
constexpr auto settle = 2s;  // past start-up: the daemon's first scans and the first frames

struct Thread_cpu {
  std::string comm;
  long long ticks = 0;  // utime + stime
};

// One /proc/.../stat line, in clock ticks: the name sits in parentheses and may hold blanks, so the fields are
// counted from the last ')'.
std::optional<Thread_cpu> read_stat(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return Thread_cpu{line.substr(open + 1, close - open - 1), utime + stime};
}

std::map<int, Thread_cpu> threads_of(pid_t pid) {
  std::map<int, Thread_cpu> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
    if (auto t = read_stat(e.path() / "stat")) out[std::stoi(e.path().filename().string())] = *t;
  return out;
}

pid_t start_desktop(const fs::path& root) {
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

pid_t start_sleep_loop(bool with_10ms_thread = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (with_10ms_thread)
      std::thread([] {
        for (;;) ::poll(nullptr, 0, 10);
      }).detach();
    for (;;) std::this_thread::sleep_for(4ms);
  }
  return pid;
}

// Ends the child; the CPU seconds of its whole life, to the microsecond.
double end(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st = 0;
  rusage ru{};
  pid_t got = 0;
  for (int i = 0; i < 500 && (got = ::wait4(pid, &st, WNOHANG, &ru)) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &st, 0, &ru);
  }
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_idle_desktop_with_daemon_vs_sleep_loop(benchmark::State& state) {
  auto root = fs::temp_directory_path() / ("mox_bench_daemon_idle_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  const double tick = double(::sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    pid_t desktop = start_desktop(root);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The control marker is the daemon's, written once the desktop's own marker exists.
    while (!(fs::exists(root / ".mox_sock") && fs::exists(root / ".mox_ctl")) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (!fs::exists(root / ".mox_ctl")) {
      end(desktop);
      state.SkipWithError("the desktop or its daemon did not start");
      break;
    }
    std::this_thread::sleep_for(settle);

    // The loop lives exactly as long as the span, so its whole life is measured (to the
    // microsecond); the desktop's threads are read at both ends of the same span.
    auto t0 = std::chrono::steady_clock::now();
    pid_t loop = start_sleep_loop();
    pid_t floor = start_sleep_loop(true);
    auto d0 = threads_of(desktop);
    std::this_thread::sleep_for(span);
    auto d1 = threads_of(desktop);
    double loop_cpu = end(loop);
    double floor_cpu = end(floor);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    end(desktop);

    auto pct = [&](long long ticks) { return 100.0 * double(ticks) / tick / wall; };
    auto used = [](const std::map<int, Thread_cpu>& a, const std::map<int, Thread_cpu>& b, int tid) {
      auto it = a.find(tid);
      return b.at(tid).ticks - (it == a.end() ? 0 : it->second.ticks);
    };
    long long desktop_ticks = 0;
    std::printf("  %-8s %-16s %8s\n", "tid", "thread", "cpu %");
    for (auto& [tid, t] : d1) {
      auto u = used(d0, d1, tid);
      desktop_ticks += u;
      std::printf("  %-8d %-16s %8.2f\n", tid, t.comm.c_str(), pct(u));
      state.counters["thread_" + std::to_string(tid) + "_" + t.comm + "_pct"] = pct(u);
    }
    double loop_pct = 100.0 * loop_cpu / wall;
    double floor_pct = 100.0 * floor_cpu / wall;
    std::printf("  desktop %.2f %% of a core (%zu threads), 4 ms sleep loop %.3f %%, with a 10 ms thread %.3f %%\n",
                pct(desktop_ticks), d1.size(), loop_pct, floor_pct);
    state.counters["desktop_cpu_pct"] = pct(desktop_ticks);
    state.counters["sleep_loop_cpu_pct"] = loop_pct;
    state.counters["ratio"] = loop_pct > 0 ? pct(desktop_ticks) / loop_pct : 0;
    state.counters["floor_cpu_pct"] = floor_pct;
    state.counters["floor_ratio"] = loop_pct > 0 ? floor_pct / loop_pct : 0;
    state.counters["ratio_to_floor"] = floor_pct > 0 ? pct(desktop_ticks) / floor_pct : 0;
    state.counters["threads"] = double(d1.size());
  }
  fs::remove_all(root);
}

}  // namespace

BENCHMARK(BM_idle_desktop_with_daemon_vs_sleep_loop)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
