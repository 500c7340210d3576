// mox/canvas-build of a 1,000-primitive canvas and mox/wgpu-pack of a 256-draw scene, per call,
// called as a Janet program calls them (their share of garbage collection included). The
// baseline is Janet's own marshal of the same input data in the same run, a serialiser that
// walks the same values. The scene is packed twice: with its mesh data (2 MB a call) and
// through a frame channel whose renderer has acknowledged the mesh, the path a 60 FPS program
// takes. Goal: under 1 ms per call each, so that a 60 FPS Janet app spends under 10 % of its
// frame in them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox_native_core/mox_janet_vm_internal.hpp"
#include "mox_native_core/shm_chan.hpp"

namespace {

constexpr const char* setup = R"(
(def canvas-ops
  (seq [i :range [0 1000]]
    (case (% i 5)
      0 [:rect (% i 300) (% i 200) 20 10 :accent 2 :white]
      1 [:text (% i 300) (% i 200) (string "label " i) :ink 13 :sans]
      2 [:line 0 i 300 (- 200 i) "#ff8800" 1.5]
      3 [:circle 50 50 (% i 40) :green]
      4 [:ui-fx :btn (string "key-" i) 10 10 80 24 0 0 :blue nil nil :ink :accent "Button"])))
(def mesh (mox/mesh-sphere 1 8 12))
(def vp (mox/mat4-mul (mox/mat4-perspective 1 1.5 0.1 100) (mox/mat4-look-at [0 2 6] [0 0 0])))
(def draws
  (seq [i :range [0 256]]
    {:mesh mesh :model (mox/mat4-translate (% i 16) 0 (div i 16)) :tint :accent
     :pipeline {:shader :lit :cull :back} :uniforms [1 2 3 4]}))
)";

struct Vm {
  mox_janet_vm* vm = mox_janet_vm_create("", nullptr);
  Vm() {
    char *o, *e, *v;
    if (mox_janet_vm_eval(vm, setup, strlen(setup), "<bench>", 0, &o, &e, &v) != 0) fprintf(stderr, "%s\n", e);
    free(o), free(e), free(v);
  }
  Janet get(const char* name) const {
    const Janet b = janet_table_get(vm->main_env, janet_csymbolv(name));
    return janet_table_get(janet_unwrap_table(b), janet_ckeywordv("value"));
  }
  JanetCFunction native(const char* name) const {
    Janet f;
    janet_resolve(vm->mox_env, janet_csymbol(name), &f);
    return janet_unwrap_cfunction(f);
  }
};

Vm& vm() {
  static Vm v;
  return v;
}

// The interpreter collects as its allocations grow; natives called directly leave that here.
void collect_now_and_then() {
  static unsigned calls = 0;
  if (++calls % 16 == 0) janet_collect();
}

void bm_canvas_build(benchmark::State& state) {
  const JanetCFunction f = vm().native("mox/canvas-build");
  Janet args[5] = {janet_wrap_integer(320), janet_wrap_integer(240), janet_ckeywordv("bg"), vm().get("canvas-ops"),
                   janet_wrap_integer(1)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(5, args));
    collect_now_and_then();
  }
  state.counters["calls"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void bm_wgpu_pack(benchmark::State& state) {
  const JanetCFunction f = vm().native("mox/wgpu-pack");
  Janet args[6] = {janet_ckeywordv("shell"), janet_wrap_nil(), janet_wrap_nil(), vm().get("vp"), janet_wrap_nil(),
                   vm().get("draws")};
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(6, args));
    collect_now_and_then();
  }
  state.counters["calls"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The frame-channel path: the renderer has acknowledged the mesh, so each draw sends its key.
void bm_wgpu_pack_acknowledged(benchmark::State& state) {
  auto owner = Mox_native_core::Shm_chan::create();
  if (!owner) {
    state.SkipWithMessage("no shared-memory channel");
    return;
  }
  auto& [chan, name] = *owner;
  const std::string code = "(def shm (mox/shm-open \"" + name + "\")) (def frame (mox/canvas-build 16 16))"
                           "(mox/wgpu-pack nil nil nil vp nil draws shm) (mox/shm-publish shm frame)";
  char *o, *e, *v;
  mox_janet_vm_eval(vm().vm, code.data(), code.size(), "<bench>", 0, &o, &e, &v);
  free(o), free(e), free(v);
  Mox_native_core::Shm_chan::acquire(chan);
  Mox_native_core::Shm_chan::ack_last_seen(chan);
  const JanetCFunction f = vm().native("mox/wgpu-pack");
  Janet args[7] = {janet_ckeywordv("shell"), janet_wrap_nil(), janet_wrap_nil(), vm().get("vp"), janet_wrap_nil(),
                   vm().get("draws"), vm().get("shm")};
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(7, args));
    collect_now_and_then();
  }
  state.counters["calls"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void bm_marshal(benchmark::State& state, const char* name) {
  const Janet v = vm().get(name);
  for (auto _ : state) {
    JanetBuffer* b = janet_buffer(1 << 16);
    janet_marshal(b, v, nullptr, 0);
    benchmark::DoNotOptimize(b->count);
    collect_now_and_then();
  }
  state.counters["calls"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(bm_canvas_build)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_marshal, canvas_ops_baseline, "canvas-ops")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_wgpu_pack)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_wgpu_pack_acknowledged)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_marshal, draws_baseline, "draws")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
