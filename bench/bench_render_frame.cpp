// CPU time of one desktop frame: 4 columns of 6 panels, each a 2,000-line file, drawn into the
// recording window (no GPU). "scroll" moves one panel a line per frame, so the other 23 reuse their
// cached layouts; "first" drops the cache before every frame. Baseline: the recording window's own
// cost, the same number of draw calls replayed without any layout or painting logic.

#include <benchmark/benchmark.h>

#include <string>

#include "mox_native/window_recorder.hpp"
#include "mox_session/session_render.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

using namespace Session_state;
namespace kt = mox_workspace::Kesti_text;

struct Desk {
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  Session_theme::FontScale fs{};
  std::vector<Viewer_id> ids;

  Desk() {
    st.ops = &win.ops();
    st.win = win.handle();
    st.ws = *Layout::create(1520.0, 832.0);
    st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
    fs = Session_theme::compute_font_scale(0, [this](int px) { return win.ops().mono_cell_width(win.handle(), px); });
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
  void frame() {
    win.calls.clear();
    Session_render::render_frame(st, 1520, 900, fs, Session_theme::dark_palette, 0);
  }
};

void BM_render_frame_scroll(benchmark::State& state) {
  Desk d;
  d.frame();
  int64_t line = 0;
  for (auto _ : state) {
    auto& b = d.st.panes.at(d.ids[0]).body;
    kt::set_scroll_line(b, line = (line + 1) % 1900);
    d.frame();
  }
  state.counters["panels"] = double(d.ids.size());
  state.counters["calls_per_frame"] = double(d.win.calls.size());
}
BENCHMARK(BM_render_frame_scroll)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_render_frame_first(benchmark::State& state) {
  Desk d;
  for (auto _ : state) {
    Session_render::cache_of(d.st).body_layouts.clear();
    d.frame();
  }
}
BENCHMARK(BM_render_frame_first)->Unit(benchmark::kMicrosecond);

void BM_recording_window_baseline(benchmark::State& state) {
  Desk d;
  d.frame();
  auto calls = d.win.calls;
  for (auto _ : state) {
    d.win.calls.clear();
    for (const auto& c : calls) d.win.calls.push_back(c);
    benchmark::DoNotOptimize(d.win.calls.data());
  }
}
BENCHMARK(BM_recording_window_baseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
