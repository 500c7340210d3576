// The +Atop monitor's cost on a machine with 1,000 processes: the built-in script's loop (input
// checks every 30 ms, a report through the control server at the poll interval, a frame drawn
// and published into a frame channel whenever the report changed) at the default interval of
// 0.85 s and at the fastest, 0.1 s, against `top -b -d` at the same intervals for the same wall
// time. Both figures are processor time over wall time, in % of one core; the goal is a ratio
// of at most 1.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <format>
#include <string>
#include <thread>
#include <vector>

#include "mox_native_core/janet.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/sys_scripts/sys_script_texts.hpp"

#include "sleepers.hpp"

namespace {

using bench_procs::count_processes;
using bench_procs::Sleepers;

double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_stime.tv_sec + ru.ru_utime.tv_sec) +
         static_cast<double>(ru.ru_stime.tv_usec + ru.ru_utime.tv_usec) / 1e6;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The script's own loop, minus the desktop: the channel is one this process owns.
constexpr std::string_view driver = R"(
(def m (new-monitor "local" "dark" "" "cpu" "%INTERVAL%"))
(def shm (mox/shm-open "%SHM%"))
(def until (+ (os/clock :monotonic) %SECONDS%))
(var frames 0)
(while (< (os/clock :monotonic) until)
  (while (mox/shm-poll-input shm))
  (def now (os/clock :monotonic))
  (when (>= now (m :next-poll)) (poll m now))
  (when (and %DRAW% (m :report) (m :dirty))
    (mox/shm-publish shm (draw m))
    (++ frames)
    (put m :dirty false))
  (os/sleep 0.03))
(mox/shm-close shm)
(print frames)
)";

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

void BM_atop_vs_top_1000_processes(benchmark::State& state) {
  const double interval = static_cast<double>(state.range(0)) / 100.0;
  // Without drawing, the figure is what the reports alone cost (capture, report, transfer).
  const bool draw = state.range(1) != 0;
  const double seconds = interval >= 0.5 ? 10 * interval : 40 * interval;
  Sleepers sleepers(1000);
  auto ctl = Janet_ctl::JanetCtlServer::start(
      {.host_op_handler = Daemon_mjval::make_standalone_host_op_handler(std::nullopt, std::nullopt, ".")});
  auto chan = Mox_native_core::Shm_chan::create();
  if (!ctl || !chan) {
    state.SkipWithError("no control server or frame channel");
    return;
  }
  auto code_for = [&](double secs) {
    auto d = replace_all(std::string(driver), "%INTERVAL%", std::format("{}", interval));
    d = replace_all(replace_all(d, "%SHM%", chan->second), "%SECONDS%", std::format("{}", secs));
    return std::string(Sys_script_texts::script_atop()) + replace_all(d, "%DRAW%", draw ? "true" : "false");
  };
  auto code = code_for(seconds);
  double atop_pct = 0, top_pct = 0, frames = 0;
  for (auto _ : state) {
    // Making the VM and compiling the script happen once per panel, not per interval: a run
    // whose loop ends at once measures them, and they are taken out.
    double s0 = cpu_seconds(RUSAGE_SELF);
    (void)Mox_native_core::Janet::eval_oneshot(code_for(0), {.ctl_sock = ctl->addr()});
    double setup = cpu_seconds(RUSAGE_SELF) - s0;
    double c0 = cpu_seconds(RUSAGE_SELF), w0 = wall_seconds();
    auto r = Mox_native_core::Janet::eval_oneshot(code, {.ctl_sock = ctl->addr()});
    double wall = wall_seconds() - w0;
    atop_pct = 100.0 * (cpu_seconds(RUSAGE_SELF) - c0 - setup) / wall;
    state.counters["setup_cpu_ms"] = setup * 1e3;
    if (!r.ok) {
      state.SkipWithError(r.stderr.c_str());
      return;
    }
    frames = std::stod(r.stdout);
    auto n = static_cast<int>(seconds / interval);
    double t0 = cpu_seconds(RUSAGE_CHILDREN), tw0 = wall_seconds();
    if (FILE* p = popen(std::format("top -b -d {} -n {} >/dev/null", interval, n + 1).c_str(), "r")) pclose(p);
    double twall = wall_seconds() - tw0;
    top_pct = 100.0 * (cpu_seconds(RUSAGE_CHILDREN) - t0) / twall;
  }
  state.counters["interval_s"] = interval;
  state.counters["drawn"] = draw ? 1 : 0;
  state.counters["atop_core_pct"] = atop_pct;
  state.counters["top_core_pct"] = top_pct;
  state.counters["ratio"] = top_pct > 0 ? atop_pct / top_pct : 0;
  state.counters["frames"] = frames;
  state.counters["processes"] = count_processes();
  Mox_native_core::Shm_chan::close(chan->first);
}
BENCHMARK(BM_atop_vs_top_1000_processes)
    ->Args({85, 1})
    ->Args({10, 1})
    ->Args({85, 0})
    ->Args({10, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
