// CPU time of one desktop frame: 4 columns of 6 panels, each a 2,000-line file. "scroll" moves one
// panel a line per frame, so the other 23 reuse their cached layouts; "first" drops the layout cache
// before every frame, so all 24 bodies are laid out again. Per-frame p50/p99/max are reported, and
// `cold_first_ms` is the very first frame of a fresh desktop (layouts and glyphs all new).
//
// Drawn into the recording window the figures are the renderer's CPU alone. Drawn into the real
// window headless over the GPU driver (lavapipe), present is timed apart: `cpu` is the frame minus
// present (layout, painting and the window layer's batching), `present` the GPU submit (encoding,
// upload, queue submit). Baseline: the recording window's own cost, the same draw calls replayed
// without any layout or painting logic.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "latency.hpp"
#include "mox_native/window_recorder.hpp"
#include "mox_session/session_render.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

using namespace Session_state;
namespace kt = mox_workspace::Kesti_text;
using bench_latency::ms_since;
using bench_latency::Steady;

constexpr int win_w = 1520, win_h = 900;

struct Desk {
  SessionState st;
  Session_theme::FontScale fs{};
  std::vector<Viewer_id> ids;
  int64_t line = 0;

  Desk(const Mox_native::Window_ops& ops, Mox_native::WindowHandle win) {
    st.ops = &ops;
    st.win = std::move(win);
    st.ws = *Layout::create(1520.0, 832.0);
    st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
    fs = Session_theme::compute_font_scale(0, [this](int px) { return st.ops->mono_cell_width(st.win, px); });
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "  value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
    for (int col = 0; col < 4; ++col)
      for (int row = 0; row < 6; ++row) {
        auto place = row == 0 ? Panel_ipc::PanelPlace::Right : Panel_ipc::PanelPlace::Stack;
        auto v = spawn_panel(st, place, Layout::Custom{370}, "FILE", PanelAccent::Neutral, PanelMode::Mono,
                             "/w/f" + std::to_string(col * 6 + row) + ".c Put | ", text, false);
        if (v) ids.push_back(v->first);
      }
    st.ws.camera.x = st.ws.camera.target_x = 0;
  }
  void frame() { Session_render::render_frame(st, win_w, win_h, fs, Session_theme::dark_palette, 0); }
  void scroll() { kt::set_scroll_line(st.panes.at(ids[0]).body, line = (line + 1) % 1900); }
  void drop_layouts() { Session_render::cache_of(st).body_layouts.clear(); }
};

enum class Kind { scroll, first };

void run_recording(benchmark::State& state, Kind kind) {
  Mox_native::Recording_window win{win_w, win_h};
  Desk d(win.ops(), win.handle());
  auto t0 = Steady::now();
  d.frame();
  state.counters["cold_first_ms"] = ms_since(t0);
  std::vector<double> ms;
  for (auto _ : state) {
    win.calls.clear();
    kind == Kind::scroll ? d.scroll() : d.drop_layouts();
    t0 = Steady::now();
    d.frame();
    ms.push_back(ms_since(t0));
  }
  bench_latency::report(state, ms);
  state.counters["panels"] = double(d.ids.size());
  state.counters["calls_per_frame"] = double(win.calls.size());
}

void run_gpu(benchmark::State& state, Kind kind) {
  bench_latency::Timed_present timed;
  auto opened = timed.ops.open_window("mox", win_w, win_h, true);
  if (!opened) {
    state.SkipWithError("no headless window (GPU driver missing)");
    return;
  }
  std::optional<Desk> d;
  d.emplace(timed.ops, *opened);
  auto t0 = Steady::now();
  d->frame();
  const double cold = ms_since(t0);
  state.counters["cold_first_ms"] = cold;
  state.counters["cold_first_present_ms"] = timed.last_present_ms;
  state.counters["cold_first_cpu_ms"] = cold - timed.last_present_ms;
  std::vector<double> frame, cpu, present;
  for (auto _ : state) {
    kind == Kind::scroll ? d->scroll() : d->drop_layouts();
    t0 = Steady::now();
    d->frame();
    const double all = ms_since(t0);
    frame.push_back(all);
    present.push_back(timed.last_present_ms);
    cpu.push_back(all - timed.last_present_ms);
    bench_latency::pace(state);
  }
  bench_latency::report(state, frame, "frame");
  bench_latency::report(state, cpu, "cpu");
  bench_latency::report(state, present, "present");
  auto h = d->st.win;
  d.reset();
  timed.ops.close_window(h);
}

void BM_render_frame_scroll(benchmark::State& state) { run_recording(state, Kind::scroll); }
BENCHMARK(BM_render_frame_scroll)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_render_frame_first(benchmark::State& state) { run_recording(state, Kind::first); }
BENCHMARK(BM_render_frame_first)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_render_frame_scroll_gpu(benchmark::State& state) { run_gpu(state, Kind::scroll); }
BENCHMARK(BM_render_frame_scroll_gpu)->Iterations(600)->Unit(benchmark::kMicrosecond);

void BM_render_frame_first_gpu(benchmark::State& state) { run_gpu(state, Kind::first); }
BENCHMARK(BM_render_frame_first_gpu)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_recording_window_baseline(benchmark::State& state) {
  Mox_native::Recording_window win{win_w, win_h};
  Desk d(win.ops(), win.handle());
  d.frame();
  auto calls = win.calls;
  for (auto _ : state) {
    win.calls.clear();
    for (const auto& c : calls) win.calls.push_back(c);
    benchmark::DoNotOptimize(win.calls.data());
  }
}
BENCHMARK(BM_recording_window_baseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
