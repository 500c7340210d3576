// CPU of an idle headless desktop: the session runs its frame loop for a while with nothing to
// draw and no client busy, and the process's CPU time over that span is reported as a share of
// one core. Baseline: the same span spent in a plain 4 ms sleep loop, measured the same way.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_session/session_run.hpp"

namespace {

using namespace std::chrono_literals;
constexpr auto idle_span = 10s;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_idle_headless_desktop(benchmark::State& state) {
  auto root = std::filesystem::temp_directory_path() / "mox_bench_idle";
  std::filesystem::create_directories(root);
  setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
  for (auto _ : state) {
    std::thread desktop([&] {
      (void)Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt, std::nullopt,
                             root.string(), true, std::nullopt);
    });
    auto marker = root / ".mox_sock";
    while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(500ms);  // past start-up and the first frame
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(idle_span);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_pct_of_core"] = 100.0 * (cpu_seconds() - c0) / wall;
    std::string addr;
    {
      std::ifstream in(marker);
      std::getline(in, addr);
    }
    if (auto c = Mox_native_core::Ipc::connect(addr))
      (void)Panel_ipc::call_sync(*c, Panel_ipc::req::Trigger_exec{std::nullopt, "Exit"}, 2000);
    desktop.join();
  }
  std::filesystem::remove_all(root);
}

void BM_baseline_sleep_loop(benchmark::State& state) {
  for (auto _ : state) {
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < idle_span) std::this_thread::sleep_for(4ms);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_pct_of_core"] = 100.0 * (cpu_seconds() - c0) / wall;
  }
}

}  // namespace

BENCHMARK(BM_idle_headless_desktop)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_baseline_sleep_loop)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
