// Keystroke latency on a 10,000-line file: a text-input event is queued in the recording window,
// the input pump handles it, and the body is laid out again for the frame (its revision changed, so
// the layout cache cannot serve it). p50 and p99 of the whole path are reported. Baseline: the same
// insertion straight into the text buffer, with no event pump and no layout.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "mox_native/window_recorder.hpp"
#include "mox_session/session_input.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

namespace kt = mox_workspace::Kesti_text;
using namespace Session_state;

std::string ten_thousand_lines() {
  std::string s;
  for (int i = 0; i < 10000; ++i) s += "let value_" + std::to_string(i) + " = compute(\"text\", " + std::to_string(i) + ")\n";
  return s;
}

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_ms"] = us[us.size() / 2] / 1000.0;
  state.counters["p99_ms"] = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000.0;
}

void BM_keystroke_to_layout(benchmark::State& state) {
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  st.ops = &win.ops();
  st.win = win.handle();
  st.ws = *Layout::create(1520.0, 832.0);
  st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
  auto v = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "FILE", PanelAccent::Neutral,
                       PanelMode::Mono, "/tmp/big.ml | ", ten_thousand_lines(), false)
               ->first;
  Pane& p = st.panes.at(v);
  kt::set_selection(p.body, 5000 * 40, 5000 * 40);
  kt::set_scroll_line(p.body, 4990);
  st.key_focus = BodyOf{v};
  auto fs = font_scale_of(st, 0);
  Session_layout::Measure m{st.ops, &st.win};
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    win.events.push_back(Mox_native::Text_input{"x"});
    Session_input::drain_events(st, win.width, win.height, fs, 1.0);
    auto lay = Session_layout::compute_body_layout(m, fs, st.d2_views, v, p, 0, 80, 760, 780);
    benchmark::DoNotOptimize(lay);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, us);
}

void BM_baseline_buffer_insert(benchmark::State& state) {
  auto b = kt::of_string(ten_thousand_lines());
  kt::set_selection(b, 5000 * 40, 5000 * 40);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    kt::insert_text(b, "x");
    benchmark::DoNotOptimize(kt::to_string(b).size());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, us);
}

}  // namespace

BENCHMARK(BM_keystroke_to_layout)->Iterations(2000);
BENCHMARK(BM_baseline_buffer_insert)->Iterations(2000);
BENCHMARK_MAIN();
