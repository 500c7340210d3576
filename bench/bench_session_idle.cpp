// CPU of an idle headless desktop: the session runs its frame loop for a while with nothing to
// draw and no client busy, and the process's CPU time over that span is reported as a share of
// one core. Baseline: the same span spent in a plain 4 ms sleep loop, measured the same way and
// alternated with the desktop's spans.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_session/session_run.hpp"

namespace {

using namespace std::chrono_literals;
constexpr auto idle_span = 5s;
constexpr int rounds = 3;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Share of one core the process used over the span.
template <class F>
double cpu_pct_over_span(F&& idle) {
  double c0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  idle();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 100.0 * (cpu_seconds() - c0) / wall;
}

double idle_desktop_pct(const std::filesystem::path& root) {
  auto marker = root / ".mox_sock";
  std::filesystem::remove(marker);
  std::thread desktop([&] {
    (void)Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt, std::nullopt, root.string(),
                           true, std::nullopt);
  });
  while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(1ms);
  // The start (device, first frames, glyph atlas) can take seconds on a loaded machine, and a span
  // begun inside it measures the start: the span begins once a quarter second costs the process
  // less than a tenth of a core.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up &&
         cpu_pct_over_span([] { std::this_thread::sleep_for(250ms); }) >= 10.0) {
  }
  double pct = cpu_pct_over_span([] { std::this_thread::sleep_for(idle_span); });
  std::string addr;
  {
    std::ifstream in(marker);
    std::getline(in, addr);
  }
  if (auto c = Mox_native_core::Ipc::connect(addr))
    (void)Panel_ipc::call_sync(*c, Panel_ipc::req::Trigger_exec{std::nullopt, "Exit"}, 2000);
  desktop.join();
  return pct;
}

double sleep_loop_pct() {
  return cpu_pct_over_span([] {
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < idle_span) std::this_thread::sleep_for(4ms);
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The desktop and the bare loop take turns (A B A B …) so that both meet the same machine load.
void BM_idle_headless_desktop_vs_sleep_loop(benchmark::State& state) {
  auto root = std::filesystem::temp_directory_path() / "mox_bench_idle";
  std::filesystem::create_directories(root);
  setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
  std::vector<double> desktop, loop;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      desktop.push_back(idle_desktop_pct(root));
      loop.push_back(sleep_loop_pct());
    }
  }
  state.counters["desktop_cpu_pct_min"] = *std::min_element(desktop.begin(), desktop.end());
  state.counters["desktop_cpu_pct_median"] = median(desktop);
  state.counters["sleep_loop_cpu_pct_min"] = *std::min_element(loop.begin(), loop.end());
  state.counters["sleep_loop_cpu_pct_median"] = median(loop);
  state.counters["ratio_median"] = median(loop) > 0 ? median(desktop) / median(loop) : 0;
  std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(BM_idle_headless_desktop_vs_sleep_loop)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
