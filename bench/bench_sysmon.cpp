// System monitor costs: one capture with 1,000 processes against `ps` listing the same table, and
// continuous sampling at the +Atop rate (about 33 Hz) against `top -b -d 0.03`.

#include "mox_native_core/mox_sysmon.hpp"
#include "mox_sysmon/query.hpp"
#include "mox_sysmon/report.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sleepers.hpp"

namespace {

using bench_procs::count_processes;
using bench_procs::Sleepers;

double cpu_seconds(int who, bool kernel_only = false) {
  rusage ru{};
  getrusage(who, &ru);
  double sys = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
  double user = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  return kernel_only ? sys : sys + user;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void run_quietly(const char* cmd) {
  if (FILE* p = popen(cmd, "r")) {
    char buf[65536];
    while (fread(buf, 1, sizeof buf, p) > 0) {
    }
    pclose(p);
  }
}

void BM_capture_1000_processes(benchmark::State& state) {
  Sleepers sleepers(1000);
  size_t procs = 0;
  for (auto _ : state) {
    size_t len = 0;
    uint8_t* buf = mox_sysmon_capture_wire(&len);
    benchmark::DoNotOptimize(buf);
    std::free(buf);
  }
  auto s = mox_sysmon::capture_local();
  if (s) procs = s->procs.size();
  state.counters["processes"] = static_cast<double>(procs);
}
BENCHMARK(BM_capture_1000_processes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_capture_decode_report_1000_processes(benchmark::State& state) {
  Sleepers sleepers(1000);
  std::optional<mox_sysmon::SysmonSample> prev;
  for (auto _ : state) {
    auto cur = mox_sysmon::capture_local();
    if (!cur) continue;
    auto r = mox_sysmon::compute_report(prev, *cur);
    benchmark::DoNotOptimize(mox_sysmon::query_procs(std::nullopt, std::nullopt, mox_sysmon::SysmonSortKey::cpu, 40, r));
    prev = std::move(*cur);
  }
}
BENCHMARK(BM_capture_decode_report_1000_processes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One capture against one refresh of `top` over the same 1,000 processes, both sampling at the
// +Atop rate (30 ms), alternated: a second of captures, then top for as many refreshes. top's
// refresh is its processor time for 11 refreshes less that for 1, over 10; a capture's is this
// thread's processor time for it.
void BM_capture_vs_top_refresh_1000_processes(benchmark::State& state) {
  Sleepers sleepers(1000);
  constexpr int rounds = 8, captures_per_round = 33;
  constexpr auto period = std::chrono::milliseconds(30);
  auto thread_cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  auto children_cpu_ms = [] { return cpu_seconds(RUSAGE_CHILDREN) * 1e3; };
  std::vector<double> capture_ms, capture_wall_ms, top_ms;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      auto next = std::chrono::steady_clock::now();
      for (int k = 0; k < captures_per_round; ++k) {
        double c0 = thread_cpu_ms(), w0 = wall_seconds();
        size_t len = 0;
        uint8_t* buf = mox_sysmon_capture_wire(&len);
        capture_ms.push_back(thread_cpu_ms() - c0);
        capture_wall_ms.push_back((wall_seconds() - w0) * 1e3);
        std::free(buf);
        next += period;
        std::this_thread::sleep_until(next);
      }
      double t0 = children_cpu_ms();
      run_quietly("top -b -d 0.03 -n 11");
      double t1 = children_cpu_ms();
      run_quietly("top -b -n 1");
      double t2 = children_cpu_ms();
      top_ms.push_back(((t1 - t0) - (t2 - t1)) / 10.0);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["capture_cpu_min_ms"] = *std::min_element(capture_ms.begin(), capture_ms.end());
  state.counters["capture_cpu_median_ms"] = median(capture_ms);
  state.counters["capture_wall_median_ms"] = median(capture_wall_ms);
  state.counters["top_refresh_cpu_min_ms"] = *std::min_element(top_ms.begin(), top_ms.end());
  state.counters["top_refresh_cpu_median_ms"] = median(top_ms);
  state.counters["ratio_median"] = median(capture_ms) / median(top_ms);
  state.counters["processes"] = count_processes();
}
BENCHMARK(BM_capture_vs_top_refresh_1000_processes)->Unit(benchmark::kMillisecond)->Iterations(1);

// Baseline: procps listing the same table with the columns the capture gathers.
void BM_ps_1000_processes(benchmark::State& state) {
  Sleepers sleepers(1000);
  for (auto _ : state) run_quietly("ps -e -o pid,ppid,stat,nlwp,user,rss,vsz,times,args");
}
BENCHMARK(BM_ps_1000_processes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct Sampling_figures {
  double core_pct = 0;
  double kernel_pct = 0;
  double top_core_pct = 0;
  int processes = 0;
};

// Continuous sampling as the +Atop panel does it: capture, report against the previous sample and
// take the rows to show, every 30 ms, 200 times; then top at the same rate for as many rounds.
// The figures are processor time over wall time, in % of one core.
Sampling_figures measure_sampling() {
  constexpr auto period = std::chrono::milliseconds(30);
  constexpr int samples = 200;
  Sampling_figures f;
  std::optional<mox_sysmon::SysmonSample> prev;
  double c0 = cpu_seconds(RUSAGE_SELF), k0 = cpu_seconds(RUSAGE_SELF, true), w0 = wall_seconds();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < samples; ++i) {
    auto cur = mox_sysmon::capture_local();
    if (cur) {
      auto r = mox_sysmon::compute_report(prev, *cur);
      benchmark::DoNotOptimize(mox_sysmon::query_procs(std::nullopt, std::nullopt, mox_sysmon::SysmonSortKey::cpu, 40, r));
      prev = std::move(*cur);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  double wall = wall_seconds() - w0;
  f.core_pct = 100.0 * (cpu_seconds(RUSAGE_SELF) - c0) / wall;
  f.kernel_pct = 100.0 * (cpu_seconds(RUSAGE_SELF, true) - k0) / wall;
  f.processes = count_processes();

  double t0 = cpu_seconds(RUSAGE_CHILDREN), tw0 = wall_seconds();
  run_quietly("top -b -d 0.03 -n 200");
  f.top_core_pct = 100.0 * (cpu_seconds(RUSAGE_CHILDREN) - t0) / (wall_seconds() - tw0);
  return f;
}

void report(benchmark::State& state, const Sampling_figures& f) {
  state.counters["core_pct"] = f.core_pct;
  state.counters["kernel_pct"] = f.kernel_pct;
  state.counters["top_core_pct"] = f.top_core_pct;
  state.counters["processes"] = f.processes;
}

// On this machine as it is, topped up to at least 100 processes.
void BM_sampling_33hz_machine(benchmark::State& state) {
  Sleepers sleepers(100);
  Sampling_figures f;
  for (auto _ : state) f = measure_sampling();
  report(state, f);
}
BENCHMARK(BM_sampling_33hz_machine)->Unit(benchmark::kMillisecond)->Iterations(1);

// In a PID namespace of its own with a fresh /proc, so that exactly about 100 processes are seen
// whatever else runs here. Needs the right to create namespaces; skipped without it.
void BM_sampling_33hz_100_processes(benchmark::State& state) {
  Sampling_figures f;
  bool ok = false;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) break;
    pid_t helper = fork();
    if (helper == 0) {
      close(fds[0]);
      if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(2);
      pid_t init = fork();
      if (init == 0) {
        // Inside a chroot "/" is no mount point; /proc is, and keeping it private is what matters.
        if (mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
        if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(3);
        Sampling_figures inner;
        {
          Sleepers sleepers(100);
          inner = measure_sampling();
        }
        if (write(fds[1], &inner, sizeof inner) != static_cast<ssize_t>(sizeof inner)) _exit(4);
        _exit(0);
      }
      int st = 0;
      waitpid(init, &st, 0);
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 5);
    }
    close(fds[1]);
    ok = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    close(fds[0]);
    waitpid(helper, nullptr, 0);
  }
  if (!ok) {
    state.SkipWithError("no PID namespace here");
    return;
  }
  report(state, f);
}
BENCHMARK(BM_sampling_33hz_100_processes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
