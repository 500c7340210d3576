// BLAKE3 throughput on 1 GB in memory, on each path this CPU has, against
// `b3sum --num-threads 1` hashing the same bytes from a cached file. Goal: the dispatched
// path at 0.9x of b3sum or better.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>


#include <unistd.h>

#include "mox_native_core/mox_blake3.hpp"
#include "mox_native_core/mox_blake3_impl.hpp"

namespace {

constexpr size_t data_size = size_t(1) << 30;
std::map<std::string, double> g_gbps;

const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(data_size);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < v.size(); i += 8) {
      const uint64_t r = rng();
      memcpy(v.data() + i, &r, 8);
    }
    return v;
  }();
  return d;
}

const std::string& data_file() {
  static const std::string path = [] {
    const std::string p = "/tmp/mox-bench-blake3-" + std::to_string(getpid()) + ".bin";
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data().data()), std::streamsize(data_size));
    return p;
  }();
  return path;
}

void record(benchmark::State& state, const std::string& name, double seconds) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
  const double gbps = double(state.iterations()) * double(data_size) / seconds / 1e9;
  if (!g_gbps.contains(name) || gbps > g_gbps[name]) g_gbps[name] = gbps;
}

void bm_path(benchmark::State& state, mox_blake3_detail::Path path, const std::string& name) {
  if (!mox_blake3_detail::path_available(path)) {
    state.SkipWithMessage("not available on this CPU");
    return;
  }
  const auto& d = data();
  uint8_t out[32];
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    mox_blake3_detail::hash_with(path, d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  record(state, name, seconds);
}

void bm_dispatched(benchmark::State& state) {
  const auto& d = data();
  uint8_t out[32];
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    mox_blake3_hash(d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  record(state, "mox_blake3_hash", seconds);
}

void bm_b3sum(benchmark::State& state) {
  const std::string cmd = "b3sum --num-threads 1 --no-names " + data_file() + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) {  // warms the page cache as well
    state.SkipWithError("b3sum failed");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("b3sum failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  record(state, "b3sum --num-threads 1", seconds);
}

}  // namespace

BENCHMARK(bm_dispatched)->Name("blake3/mox_blake3_hash/1GB")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(bm_b3sum)->Name("blake3/b3sum_num_threads_1/1GB")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(bm_path, avx512, mox_blake3_detail::Path::avx512, "avx512")
    ->Name("blake3/avx512/1GB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(bm_path, avx2, mox_blake3_detail::Path::avx2, "avx2")
    ->Name("blake3/avx2/1GB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(bm_path, portable, mox_blake3_detail::Path::portable, "portable")
    ->Name("blake3/portable/1GB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, gbps] : g_gbps) std::printf("%-24s %.2f GB/s\n", name.c_str(), gbps);
  if (g_gbps.contains("mox_blake3_hash") && g_gbps.contains("b3sum --num-threads 1"))
    std::printf("ratio mox_blake3_hash / b3sum --num-threads 1: %.2f (goal >= 0.90)\n",
                g_gbps["mox_blake3_hash"] / g_gbps["b3sum --num-threads 1"]);
  std::filesystem::remove(data_file());
  return 0;
}
