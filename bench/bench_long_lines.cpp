// Bodies with very long lines and very large bodies, measured with the recording window's built-in
// font metrics (those of the real window):
//   layout_1mb_line      one 1 MB line laid out in a 600x800 body, prose and mono, wrapped and not;
//                        goal 50 ms each.
//   layout_10mb_prose    a 10 MB Markdown document of ordinary paragraphs, shown from its middle;
//                        goal 200 ms.
//   append_1_byte_10mb   one `Append_body` of 1 byte to a 10 MB panel, served and the next frame drawn
//                        (the desktop's whole time for it), for the 10 MB document and for a 10 MB
//                        single-line JSON text; goal 5 ms.
//   frame_16mib_status   one whole frame with a 16 MiB status text; goal: no slower than the frame
//                        with a short status.
// Baselines: one scan of the body's bytes for line feeds (`memchr`), which any layout needs at least;
// for the append, the text buffer's own part of it (the byte appended, text and line index renewed).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "latency.hpp"
#include "mox_native/window_recorder.hpp"
#include "mox_session/session_ipc.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_run.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

namespace kt = mox_workspace::Kesti_text;
using namespace Session_state;
using bench_latency::ms_since;
using bench_latency::Steady;

constexpr int win_w = 1520, win_h = 900;

std::string prose_line(std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "Lorem ipsum dolor sit amet, **consectetur** adipiscing elit, sed do *eiusmod* tempor. ";
  s.resize(bytes);
  return s;
}

std::string json_line(std::size_t bytes) {
  std::string s = "[";
  for (int i = 0; s.size() < bytes; ++i)
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item-" + std::to_string(i) + "\",\"tags\":[\"a\",\"b\"]},";
  s.resize(bytes);
  return s;
}

std::string prose_document(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    if (i % 40 == 0) s += "## Section " + std::to_string(i / 40) + "\n\n";
    s += "The quick brown fox jumps over the lazy dog while the *patient* reader follows each **bold** claim "
         "with `code` and a few more words to fill the paragraph line number " +
         std::to_string(i) + ".\n";
    if (i % 7 == 6) s += "\n";
  }
  return s;
}

struct Body {
  Mox_native::Recording_window win{win_w, win_h};
  Session_layout::Measure m{&win.ops(), &win.handle()};
  Session_theme::FontScale fs = Session_theme::compute_font_scale(
      0, [this](int px) { return win.ops().mono_cell_width(win.handle(), px); });
  Session_d2::View_table views;
  Pane pane;
  Body(std::string text, PanelMode mode, bool wrap) {
    pane.kind = Srv_common::of_badge(mode == PanelMode::Prose ? "NOTEBOOK" : "FILE");
    pane.mode = mode;
    pane.wrap = wrap;
    pane.body = kt::of_string(std::move(text));
  }
  std::size_t layout() { return Session_layout::compute_body_layout(m, fs, views, 1, pane, 0, 0, 600, 800).lines.size(); }
};

void BM_layout_1mb_line(benchmark::State& state) {
  const bool prose = state.range(0) == 1, wrap = state.range(1) == 1;
  Body b(prose ? prose_line(1 << 20) : json_line(1 << 20), prose ? PanelMode::Prose : PanelMode::Mono, wrap);
  std::vector<double> ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    rows = b.layout();
    ms.push_back(ms_since(t0));
  }
  bench_latency::report(state, ms);
  state.counters["rows"] = double(rows);
  state.SetLabel(std::string(prose ? "prose" : "mono") + (wrap ? " wrapped" : " unwrapped"));
}

void BM_layout_10mb_prose(benchmark::State& state) {
  Body b(prose_document(10 << 20), PanelMode::Prose, true);
  kt::set_scroll_line(b.pane.body, kt::line_count(b.pane.body) / 2);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Steady::now();
    benchmark::DoNotOptimize(b.layout());
    ms.push_back(ms_since(t0));
  }
  bench_latency::report(state, ms);
}

// One panel holding the body, as the panel IPC server and the frame loop meet it.
struct Desk {
  Mox_native::Recording_window win{win_w, win_h};
  SessionState st;
  IpcPeer peer;
  Session_theme::FontScale fs{};
  Viewer_id v = 0;
  Desk(std::string text, PanelMode mode) {
    st.ops = &win.ops();
    st.win = win.handle();
    st.ws = *Layout::create(Session_run::viewport_w, Session_run::viewport_h);
    st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
    fs = Session_theme::compute_font_scale(0, [this](int px) { return win.ops().mono_cell_width(win.handle(), px); });
    v = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "FILE", PanelAccent::Neutral, mode,
                    "/tmp/big | ", std::move(text), false)
            ->first;
    frame();
  }
  void frame() {
    win.calls.clear();
    int busy = Session_run::tick_panels_and_animations(st, win_w);
    Session_render::render_frame(st, win_w, win_h, fs, Session_theme::dark_palette, busy);
  }
};

void BM_append_1_byte_10mb(benchmark::State& state) {
  const bool single_line = state.range(0) == 1;
  Desk d(single_line ? json_line(10 << 20) : prose_document(10 << 20),
         single_line ? PanelMode::Mono : PanelMode::Prose);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Steady::now();
    Session_ipc::handle_ipc_req(d.st, d.peer, Panel_ipc::req::Append_body{d.v, "x", false});
    d.frame();
    ms.push_back(ms_since(t0));
  }
  bench_latency::report(state, ms);
  state.SetLabel(single_line ? "10 MB single JSON line" : "10 MB prose document");
}

// The part of an append that is the text buffer's own: the byte appended, the text and its line
// index brought up to date, no request and no frame.
void BM_baseline_buffer_append_10mb(benchmark::State& state) {
  auto b = kt::of_string(prose_document(10 << 20));
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Steady::now();
    kt::append_text(b, "x", false, true);
    benchmark::DoNotOptimize(kt::to_string(b).size());
    benchmark::DoNotOptimize(kt::line_count(b));
    ms.push_back(ms_since(t0));
  }
  bench_latency::report(state, ms);
}

void BM_frame_16mib_status(benchmark::State& state) {
  Desk d("short body\n", PanelMode::Mono);
  d.st.status = state.range(0) == 1 ? std::string(16 << 20, 's') : std::string("ready");
  std::vector<double> ms;
  for (auto _ : state) {
    d.st.needs_redraw = true;
    auto t0 = Steady::now();
    d.frame();
    ms.push_back(ms_since(t0));
  }
  bench_latency::report(state, ms);
  state.SetLabel(state.range(0) == 1 ? "16 MiB status" : "short status");
}

void BM_baseline_scan_line_feeds(benchmark::State& state) {
  const std::string text = prose_document(10 << 20);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Steady::now();
    std::size_t lines = 0;
    for (const char* p = text.data(), *end = p + text.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)))) != nullptr; ++p)
      ++lines;
    benchmark::DoNotOptimize(lines);
    ms.push_back(ms_since(t0));
  }
  bench_latency::report(state, ms);
}

}  // namespace

BENCHMARK(BM_layout_1mb_line)
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->ArgNames({"prose", "wrap"})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_layout_10mb_prose)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_append_1_byte_10mb)->Arg(0)->Arg(1)->ArgName("single_line")->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_buffer_append_10mb)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_frame_16mib_status)->Arg(0)->Arg(1)->ArgName("huge")->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_scan_line_feeds)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
