// Keystroke to frame submitted on a 10,000-line file: a text-input event is injected into the window
// layer, the input pump handles it, the frame loop's tick sees the new revision, and `render_frame`
// draws the whole desktop and presents it. The body's layout cannot come from the cache (its revision
// changed). p50 and p99 of that whole path are reported, drawn into the recording window (CPU only)
// and into the real window headless over the GPU driver (lavapipe), where present is also reported
// apart. Baseline: the same insertion straight into the text buffer, no pump, no frame.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "latency.hpp"
#include "mox_native/window_recorder.hpp"
#include "mox_session/session_input.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_run.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

namespace kt = mox_workspace::Kesti_text;
using namespace Session_state;
using bench_latency::ms_since;
using bench_latency::Steady;

constexpr int win_w = 1520, win_h = 900;

std::string ten_thousand_lines() {
  std::string s;
  for (int i = 0; i < 10000; ++i) s += "let value_" + std::to_string(i) + " = compute(\"text\", " + std::to_string(i) + ")\n";
  return s;
}

// One panel with the file, caret and view in its middle, keyboard focus in its body.
struct Desk {
  SessionState st;
  Session_theme::FontScale fs{};
  Session_theme::Palette pal = Session_theme::dark_palette;
  Viewer_id v = 0;

  Desk(const Mox_native::Window_ops& ops, Mox_native::WindowHandle win) {
    st.ops = &ops;
    st.win = std::move(win);
    st.ws = *Layout::create(Session_run::viewport_w, Session_run::viewport_h);
    st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
    v = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "FILE", PanelAccent::Neutral, PanelMode::Mono,
                    "/tmp/big.ml | ", ten_thousand_lines(), false)
            ->first;
    Pane& p = st.panes.at(v);
    kt::set_selection(p.body, 5000 * 40, 5000 * 40);
    kt::set_scroll_line(p.body, 4990);
    st.key_focus = BodyOf{v};
    fs = font_scale_of(st, 0);
    frame();  // the first frame lays everything out and warms the glyphs
  }
  // The frame loop's steps from tick to the presented frame, as `Session_run::run` takes them.
  void frame() {
    int busy = Session_run::tick_panels_and_animations(st, win_w);
    Session_render::render_frame(st, win_w, win_h, fs, pal, busy);
  }
  // Returns when the input pump is done, for the split between input handling and drawing.
  Steady::time_point keystroke() {
    st.ops->inject_text_input(st.win, "x");
    Session_input::drain_events(st, win_w, win_h, fs, st.ws.camera.zoom);
    auto handled = Steady::now();
    frame();
    return handled;
  }
};

void BM_keystroke_to_frame_recording(benchmark::State& state) {
  Mox_native::Recording_window win{win_w, win_h};
  Desk d(win.ops(), win.handle());
  std::vector<double> ms, input;
  for (auto _ : state) {
    win.calls.clear();
    auto t0 = Steady::now();
    auto handled = d.keystroke();
    ms.push_back(ms_since(t0));
    input.push_back(std::chrono::duration<double, std::milli>(handled - t0).count());
  }
  bench_latency::report(state, ms);
  bench_latency::report(state, input, "input");
  state.counters["calls_per_frame"] = double(win.calls.size());
}

void BM_keystroke_to_frame_gpu(benchmark::State& state) {
  bench_latency::Timed_present timed;
  auto opened = timed.ops.open_window("mox", win_w, win_h, true);
  if (!opened) {
    state.SkipWithError("no headless window (GPU driver missing)");
    return;
  }
  std::optional<Desk> d;
  d.emplace(timed.ops, *opened);
  std::vector<double> ms, input, present;
  for (auto _ : state) {
    auto t0 = Steady::now();
    auto handled = d->keystroke();
    ms.push_back(ms_since(t0));
    input.push_back(std::chrono::duration<double, std::milli>(handled - t0).count());
    present.push_back(timed.last_present_ms);
    bench_latency::pace(state);
  }
  bench_latency::report(state, ms);
  bench_latency::report(state, input, "input");
  bench_latency::report(state, present, "present");
  auto h = d->st.win;
  d.reset();
  timed.ops.close_window(h);
}

void BM_baseline_buffer_insert(benchmark::State& state) {
  auto b = kt::of_string(ten_thousand_lines());
  kt::set_selection(b, 5000 * 40, 5000 * 40);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Steady::now();
    kt::insert_text(b, "x");
    benchmark::DoNotOptimize(kt::to_string(b).size());
    ms.push_back(ms_since(t0));
  }
  bench_latency::report(state, ms);
}

}  // namespace

BENCHMARK(BM_keystroke_to_frame_recording)->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keystroke_to_frame_gpu)->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_buffer_insert)->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
