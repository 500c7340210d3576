// CPU of an idle `mox desktop --headless` with its workspace daemon, beside a bare 4 ms sleep
// loop run at the same time as a process of its own: all are measured over the same spans of 10 s
// from the scheduler's own count of each thread's time on a CPU (/proc/PID/task/*/schedstat, in
// nanoseconds: the clock-tick counts of .../stat are 10 ms apart, a tenth of a core's percent over
// such a span), the desktop thread by thread, so that a timer that spins shows up as the thread it
// runs on. Three spans; the medians are reported. Goal: the desktop within 1.3 times the loop's CPU.
//
// A third process gives the floor of the desktop's own pacing: the 4 ms loop with a thread beside
// it that waits 10 ms at a time, as an idle frame loop and an idle workspace daemon do, and does
// nothing else. The desktop cannot go below it while it keeps those two waits.

#include <benchmark/benchmark.h>
#include <signal.h>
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
#include <string>
#include <thread>
#include <vector>

#include "desktop_process.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Bench_desktop;
using namespace std::chrono_literals;
constexpr auto span = 10s;
constexpr auto settle = 2s;  // past start-up: the daemon's first scans and the first frames
constexpr int rounds = 3;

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

void BM_idle_desktop_with_daemon_vs_sleep_loop(benchmark::State& state) {
  auto root = fs::temp_directory_path() / ("mox_bench_daemon_idle_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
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

    pid_t loop = start_sleep_loop();
    pid_t floor = start_sleep_loop(true);
    std::vector<double> desktop_pct, loop_pct, floor_pct;
    std::map<int, long long> per_thread;
    std::map<int, std::string> names;
    double all_wall = 0;
    for (int round = 0; round < rounds; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto d0 = threads_of(desktop);
      const long long l0 = total_ns(threads_of(loop)), f0 = total_ns(threads_of(floor));
      std::this_thread::sleep_for(span);
      auto d1 = threads_of(desktop);
      const long long l1 = total_ns(threads_of(loop)), f1 = total_ns(threads_of(floor));
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      all_wall += wall;
      long long used = 0;
      for (auto& [tid, t] : d1) {
        auto it = d0.find(tid);
        const long long u = t.ns - (it == d0.end() ? 0 : it->second.ns);
        used += u;
        per_thread[tid] += u;
        names[tid] = t.comm;
      }
      auto pct = [wall](long long ns) { return 100.0 * double(ns) / 1e9 / wall; };
      desktop_pct.push_back(pct(used));
      loop_pct.push_back(pct(l1 - l0));
      floor_pct.push_back(pct(f1 - f0));
    }
    end(loop);
    end(floor);
    end(desktop);

    std::printf("  %-8s %-16s %8s\n", "tid", "thread", "cpu %");
    for (auto& [tid, ns] : per_thread) {
      const double pct = 100.0 * double(ns) / 1e9 / all_wall;
      std::printf("  %-8d %-16s %8.3f\n", tid, names[tid].c_str(), pct);
      state.counters["thread_" + std::to_string(tid) + "_" + names[tid] + "_pct"] = pct;
    }
    const double d = side_by_side::median(desktop_pct), l = side_by_side::median(loop_pct),
                 f = side_by_side::median(floor_pct);
    std::printf("  desktop %.3f %% of a core (%zu threads), 4 ms sleep loop %.3f %%, with a 10 ms thread %.3f %%\n", d,
                per_thread.size(), l, f);
    state.counters["desktop_cpu_pct"] = d;
    state.counters["sleep_loop_cpu_pct"] = l;
    state.counters["ratio"] = l > 0 ? d / l : 0;
    state.counters["floor_cpu_pct"] = f;
    state.counters["floor_ratio"] = l > 0 ? f / l : 0;
    state.counters["ratio_to_floor"] = f > 0 ? d / f : 0;
    state.counters["threads"] = double(per_thread.size());
  }
  fs::remove_all(root);
}

}  // namespace

BENCHMARK(BM_idle_desktop_with_daemon_vs_sleep_loop)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
