#pragma once
// Two sides doing the same work, run alternately (A B A B …) so that both meet the same machine
// load; each side's minimum and median are reported with the ratio of the medians, and the
// outputs of every round must be equal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace side_by_side {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

struct Side {
  std::string name;
  std::vector<double> ms;
};

// Handed to each side: a side with set-up of its own starts the watch after it and may stop it
// before building its output; otherwise the whole call is timed.
class Stopwatch {
 public:
  using Clock = std::chrono::steady_clock;
  void start() { t0_ = Clock::now(); }
  void stop() {
    if (!stopped_) ms_ = std::chrono::duration<double, std::milli>(Clock::now() - t0_).count();
    stopped_ = true;
  }
  double ms() const { return ms_; }

 private:
  Clock::time_point t0_ = Clock::now();
  double ms_ = 0;
  bool stopped_ = false;
};

// Each side is a callable taking a Stopwatch& and returning its output (any equality-comparable
// value). The benchmark should run one iteration: the rounds are its repetitions.
template <class A, class B>
void compare(benchmark::State& state, int rounds, const std::string& a_name, A&& a, const std::string& b_name, B&& b) {
  Side sa{a_name, {}}, sb{b_name, {}};
  auto timed = [](Side& side, auto& fn) {
    Stopwatch w;
    auto out = fn(w);
    w.stop();
    side.ms.push_back(w.ms());
    return out;
  };
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      auto out_a = timed(sa, a);
      auto out_b = timed(sb, b);
      if (!(out_a == out_b)) {
        state.SkipWithError((a_name + " and " + b_name + " gave different outputs").c_str());
        return;
      }
    }
  }
  for (const Side* s : {&sa, &sb}) {
    state.counters[s->name + "_min_ms"] = minimum(s->ms);
    state.counters[s->name + "_median_ms"] = median(s->ms);
  }
  const double mb = median(sb.ms), nb = minimum(sb.ms);
  state.counters["ratio_median"] = mb > 0 ? median(sa.ms) / mb : 0;
  state.counters["ratio_min"] = nb > 0 ? minimum(sa.ms) / nb : 0;
}

}  // namespace side_by_side
