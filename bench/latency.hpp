#pragma once
// Shared by the frame benchmarks: per-iteration samples reported as percentiles, and a window whose
// present is timed apart from the drawing that precedes it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mox_native/mox_native.hpp"

namespace bench_latency {

using Steady = std::chrono::steady_clock;

inline double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Sets NAME_p50_ms, NAME_p99_ms and NAME_max_ms (or p50_ms … without a name).
inline void report(benchmark::State& state, std::vector<double> ms, const std::string& name = "") {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const std::string p = name.empty() ? "" : name + "_";
  state.counters[p + "p50_ms"] = ms[ms.size() / 2];
  state.counters[p + "p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters[p + "max_ms"] = ms.back();
}

// Frames on the real window are paced as the desktop's loop paces them (a pass yields about 8 ms
// when idle), outside the timing: back to back, the software GPU still rasterising the previous
// frame would take the CPU from the next one, which no desktop frame meets.
inline void pace(benchmark::State& state) {
  state.PauseTiming();
  std::this_thread::sleep_for(std::chrono::milliseconds(8));
  state.ResumeTiming();
}

// The real window's operations with present timed: `last_present_ms` is the submit of the frame
// just drawn (encoding, upload and queue submit), apart from the CPU drawing that filled it.
struct Timed_present {
  Mox_native::Window_ops ops = Mox_native::native_ops();
  double last_present_ms = 0;
  Timed_present() {
    auto present = ops.present;
    ops.present = [this, present](Mox_native::Handle h) {
      auto t0 = Steady::now();
      present(h);
      last_present_ms = ms_since(t0);
    };
  }
  Timed_present(const Timed_present&) = delete;
  Timed_present& operator=(const Timed_present&) = delete;
};

}  // namespace bench_latency
