// System monitor costs: one capture with 1,000 processes against `ps` listing the same table, and
// continuous sampling at the +Atop rate (about 33 Hz) against `top -b -d 0.03`.

#include "mox_sysmon/capture.hpp"
#include "mox_sysmon/query.hpp"
#include "mox_sysmon/report.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

int count_processes() {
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

double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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

// Baseline: procps listing the same table with the columns the capture gathers.
void BM_ps_1000_processes(benchmark::State& state) {
  Sleepers sleepers(1000);
  for (auto _ : state) run_quietly("ps -e -o pid,ppid,stat,nlwp,user,rss,vsz,times,args");
}
BENCHMARK(BM_ps_1000_processes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Continuous sampling as the +Atop panel does it: capture, report against the previous sample and
// take the rows to show, every 30 ms. The figure is processor time over wall time, in % of a core.
void BM_sampling_33hz(benchmark::State& state) {
  Sleepers sleepers(100);
  constexpr auto period = std::chrono::milliseconds(30);
  constexpr int samples = 200;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    std::optional<mox_sysmon::SysmonSample> prev;
    double c0 = cpu_seconds(RUSAGE_SELF), w0 = wall_seconds();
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
    cpu += cpu_seconds(RUSAGE_SELF) - c0;
    wall += wall_seconds() - w0;
  }
  state.counters["core_pct"] = 100.0 * cpu / wall;
  state.counters["processes"] = count_processes();
}
BENCHMARK(BM_sampling_33hz)->Unit(benchmark::kMillisecond)->Iterations(1);

// Baseline: top sampling at the same rate for the same number of rounds.
void BM_top_33hz(benchmark::State& state) {
  Sleepers sleepers(100);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = cpu_seconds(RUSAGE_CHILDREN), w0 = wall_seconds();
    run_quietly("top -b -d 0.03 -n 200");
    cpu += cpu_seconds(RUSAGE_CHILDREN) - c0;
    wall += wall_seconds() - w0;
  }
  state.counters["core_pct"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_top_33hz)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
