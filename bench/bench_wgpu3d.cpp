// CPU cost of a 3D scene that is resent unchanged every frame: reading the MGPU buffer, and drawing
// it on a headless window over the real GPU driver when its meshes come by key (cached) or with
// their vertex bytes (hashed every frame to find the cached copy).
#include "mox_native/mgpu_scene.hpp"
#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/wgpu3d.hpp"

#include "../tests/mox_native/mgpu_builder.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace mgpu_test;

mox_desktop_win* window() {
  static mox_desktop_win* w = mox_win_open(nullptr, 800, 600, 1);
  return w;
}

// 64 lit draws of one 4,096-vertex mesh (196,608 bytes), under mesh keys or as bare vertex data.
std::string scene(bool keyed, bool with_vertices) {
  std::string vbo;
  for (int i = 0; i < 4096; ++i) vbo += vertex({float(i % 64) / 64, float(i / 64) / 64, 0}, {0, 0, 1}, {0, 0}, {1, 1, 1, 1});
  Scene s;
  for (int i = 0; i < 64; ++i) {
    Draw d;
    d.mesh_key = keyed ? 1 + uint64_t(i) : 0;
    if (with_vertices) d.vbo = vbo;
    d.mvp = translate(float(i % 8) / 8, float(i / 8) / 8, 0);
    s.draws.push_back(d);
  }
  return s.bytes();
}

void draw(mox_desktop_win* w, const std::string& bytes) {
  mox_win_clear(w, 0);
  mox_win_draw_wgpu_scene(w, 0, 0, 400, 300, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void BM_MgpuParseKeyed64(benchmark::State& state) {
  std::string bytes = scene(true, false);
  for (auto _ : state) benchmark::DoNotOptimize(Mgpu_scene::parse(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_MgpuParseKeyed64);

void BM_SceneByKey64(benchmark::State& state) {
  mox_desktop_win* w = window();
  draw(w, scene(true, true));  // the meshes reach the cache once
  std::string by_key = scene(true, false);
  for (auto _ : state) draw(w, by_key);
  mox_win_present(w);
}
BENCHMARK(BM_SceneByKey64)->Unit(benchmark::kMicrosecond);

void BM_SceneHashedVertices64(benchmark::State& state) {
  mox_desktop_win* w = window();
  std::string bytes = scene(false, true);
  draw(w, bytes);
  for (auto _ : state) draw(w, bytes);
  mox_win_present(w);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_SceneHashedVertices64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
