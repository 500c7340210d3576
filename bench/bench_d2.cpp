// Layout time of generated graphs: a layered DAG with extra cross edges and a few containers.
#include "mox_workspace/d2_diagram.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

// The fixed seed gives the same graph for the same arguments. Nodes go 25 to a container, so 100
// nodes fill g0 to g3.
std::string graph(int nodes, int edges) {
  std::mt19937 rng(42);
  std::string src;
  for (int i = 0; i < nodes; ++i) {
    if (i % 25 == 0) src += "g" + std::to_string(i / 25) + ": { label: group }\n";
    src += "g" + std::to_string(i / 25) + ".n" + std::to_string(i) + ": node " + std::to_string(i) + "\n";
  }
  for (int e = 0; e < edges; ++e) {
    // Both ends are drawn independently, so self-loops and repeated edges can occur.
    int a = int(rng() % unsigned(nodes)), b = int(rng() % unsigned(nodes));
    src += "g" + std::to_string(a / 25) + ".n" + std::to_string(a) + " -> g" + std::to_string(b / 25) + ".n" +
           std::to_string(b) + "\n";
  }
  return src;
}

void BM_layout(benchmark::State& state) {
  // The source text is built before the loop, which keeps its cost out of the timing.
  const std::string src = graph(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(D2_diagram::parse_and_layout(src));
  state.SetLabel(std::to_string(state.range(0)) + " nodes / " + std::to_string(state.range(1)) + " edges");
}

}  // namespace

// Both sizes have 1.5 edges per node, so they differ in scale, not density.
BENCHMARK(BM_layout)->Args({100, 150})->Args({1000, 1500})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
