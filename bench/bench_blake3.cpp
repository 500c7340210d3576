// BLAKE3 throughput on 1 GB in memory, on each path this CPU has, against the reference C library
// hashing the same bytes in memory on one thread, alternated. Goal: the dispatched path at 0.9x
// of the reference or better.
#include <benchmark/benchmark.h>

#include <array>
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

#include "mox_blake3/mox_blake3.hpp"
#include "mox_blake3/mox_blake3_impl.hpp"
#include "side_by_side.hpp"

#include <blake3.h>

namespace {

// 2^30 bytes is 1,073,741,824, while rates are divided by 1e9, so the printed GB/s are decimal.
// The size must stay a multiple of 8 because data() fills whole 8-byte words.
constexpr size_t data_size = size_t(1) << 30;
// Rates in GB/s by name, kept outside the benchmarks so that main can print them afterwards.
// bm_path leaves its best rate here, bm_ours_vs_reference its medians.
std::map<std::string, double> g_gbps;

// The buffer is built on the first call and shared from then on. The fixed seed makes the input
// the same from run to run.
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

// The seconds are the total over all iterations: 3 iterations in 1.5 s give 3 * 1.0737 / 1.5,
// about 2.15 GB/s.
void record(benchmark::State& state, const std::string& name, double seconds) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data_size));
  const double gbps = double(state.iterations()) * double(data_size) / seconds / 1e9;
  if (!g_gbps.contains(name) || gbps > g_gbps[name]) g_gbps[name] = gbps;
}

// An unavailable path returns before hash_with and leaves no entry in g_gbps, so the summary has
// no line for it.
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
    // Nothing reads the digest, so without this the compiler could treat the hashing as dead work.
    benchmark::DoNotOptimize(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  record(state, name, seconds);
}

using Digest = std::array<uint8_t, 32>;

// Ours against the reference library, both hashing the same bytes in memory on one thread,
// alternated; the digests must be equal.
void bm_ours_vs_reference(benchmark::State& state) {
  const auto& d = data();
  side_by_side::compare(
      state, 5, "mox_blake3_hash",
      [&](side_by_side::Stopwatch&) {
        Digest out{};
        mox_blake3_hash(d.data(), d.size(), out.data());
        return out;
      },
      "libblake3",
      [&](side_by_side::Stopwatch&) {
        Digest out{};
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, d.data(), d.size());
        blake3_hasher_finalize(&h, out.data(), out.size());
        return out;
      });
  // The counter names are the names given to compare plus a suffix, so they must change together.
  // A counter that is absent reads as 0 and is passed over below.
  const double ours = state.counters["mox_blake3_hash_median_ms"], ref = state.counters["libblake3_median_ms"];
  if (ours > 0) g_gbps["mox_blake3_hash"] = double(data_size) / (ours / 1e3) / 1e9;
  if (ref > 0) g_gbps["libblake3"] = double(data_size) / (ref / 1e3) / 1e9;
}

}  // namespace

BENCHMARK(bm_ours_vs_reference)->Name("blake3/mox_vs_libblake3/1GB")->Iterations(1)->Unit(benchmark::kMillisecond);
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
  // A benchmark filter can leave the comparison out. Checking both names first avoids a division
  // by an entry that operator[] would create as 0.
  if (g_gbps.contains("mox_blake3_hash") && g_gbps.contains("libblake3"))
    std::printf("ratio mox_blake3_hash / libblake3 (medians): %.2f (goal >= 0.90)\n",
                g_gbps["mox_blake3_hash"] / g_gbps["libblake3"]);
  // The ratio is for reading: missing the goal does not change the exit status.
  return 0;
}
