// CPU of an idle `mox desktop --headless` with two agent panels open, beside one with none: both
// desktops run at the same time, each with its workspace daemon, and are measured over the same
// spans of 10 s from the scheduler's count of each thread's time on a CPU
// (/proc/PID/task/*/schedstat). Three spans; the medians are reported, with the agent desktop's
// threads one by one, so that a loop that keeps drawing shows up as the renderer's threads.
// Goal: the desktop with two idle agent panels within 1.3 times the one without: an idle panel
// draws nothing new.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
constexpr auto settle = 3s;  // past the panels' first frames and the daemon's first scans
constexpr int rounds = 3;

bool wait_started(const fs::path& root) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(fs::exists(root / ".mox_sock") && fs::exists(root / ".mox_ctl")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return fs::exists(root / ".mox_ctl");
}

// Runs a word in the desktop as `mox panel exec` does from a shell in its root.
bool exec_word(const fs::path& root, const std::string& word) {
  const std::string line = "cd '" + root.string() + "' && unset MOX_SOCK MOX_CTL_SOCK && HOME='" + (root / "home").string() + "' '" MOX_BINARY_DIR
                           "/bin/mox' panel exec '" + word + "' > /dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

void BM_idle_desktop_with_two_agent_panels_vs_none(benchmark::State& state) {
  auto base = fs::temp_directory_path() / ("mox_bench_agent_idle_" + std::to_string(::getpid()));
  fs::remove_all(base);
  const fs::path with_root = base / "agents", bare_root = base / "bare";
  for (auto _ : state) {
    pid_t with = start_desktop(with_root), bare = start_desktop(bare_root);
    if (!wait_started(with_root) || !wait_started(bare_root)) {
      end(with);
      end(bare);
      state.SkipWithError("a desktop or its daemon did not start");
      break;
    }
    // Agents that need nothing installed: the panels open and stay idle, no turn is run.
    if (!exec_word(with_root, "+Agent cmd:cat") || !exec_word(with_root, "+NewAgent cmd:cat")) {
      end(with);
      end(bare);
      state.SkipWithError("the agent panels did not open");
      break;
    }
    std::this_thread::sleep_for(settle);

    std::vector<double> with_pct, bare_pct;
    std::map<int, long long> per_thread;
    std::map<int, std::string> names;
    double all_wall = 0;
    for (int round = 0; round < rounds; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto w0 = threads_of(with), b0 = threads_of(bare);
      std::this_thread::sleep_for(span);
      auto w1 = threads_of(with), b1 = threads_of(bare);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      all_wall += wall;
      auto used = [&](const auto& before, const auto& after, bool record) {
        long long n = 0;
        for (auto& [tid, t] : after) {
          auto it = before.find(tid);
          const long long u = t.ns - (it == before.end() ? 0 : it->second.ns);
          n += u;
          if (record) {
            per_thread[tid] += u;
            names[tid] = t.comm;
          }
        }
        return 100.0 * double(n) / 1e9 / wall;
      };
      with_pct.push_back(used(w0, w1, true));
      bare_pct.push_back(used(b0, b1, false));
    }
    end(with);
    end(bare);

    std::printf("  the desktop with two agent panels, thread by thread:\n  %-8s %-16s %8s\n", "tid", "thread", "cpu %");
    for (auto& [tid, ns] : per_thread) {
      const double pct = 100.0 * double(ns) / 1e9 / all_wall;
      if (pct >= 0.05) std::printf("  %-8d %-16s %8.3f\n", tid, names[tid].c_str(), pct);
    }
    const double w = side_by_side::median(with_pct), b = side_by_side::median(bare_pct);
    std::printf("  two idle agent panels %.3f %% of a core, no panel %.3f %%, ratio %.2f\n", w, b, b > 0 ? w / b : 0);
    state.counters["agents_cpu_pct"] = w;
    state.counters["bare_cpu_pct"] = b;
    state.counters["ratio"] = b > 0 ? w / b : 0;
  }
  fs::remove_all(base);
}

}  // namespace

BENCHMARK(BM_idle_desktop_with_two_agent_panels_vs_none)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
