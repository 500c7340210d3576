// CPU cost of a text-heavy frame of 20,000 instances, and of a glyph served from the glyph cache.
// Both run on a headless window over the real GPU driver.
#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/win_internal.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

mox_desktop_win* window() {
  static mox_desktop_win* w = mox_win_open(nullptr, 1600, 1000, 1);
  return w;
}

// 240 lines of 80 glyphs in three faces plus 800 rectangles: 20,000 instances.
void build_frame(mox_desktop_win* w, const std::string& line) {
  mox_win_clear(w, 0x101010);
  for (int i = 0; i < 800; ++i)
    mox_win_fill_round_rect(w, (i % 40) * 40, (i / 40) * 50, 36, 20, 4, 0x203040FF, 0x405060FF);
  for (int row = 0; row < 240; ++row) {
    int face = row % 3 == 0 ? MOX_FONT_MONO : row % 3 == 1 ? MOX_FONT_SANS : MOX_FONT_SERIF;
    mox_win_draw_text_sized(w, face, 13, 4, (row % 60) * 16, 0, 0xE0E0E0FF, line.c_str());
  }
}

std::string line_of_80() {
  std::string s;
  for (int i = 0; i < 80; ++i) s += char('A' + (i * 7) % 58 % 26 + (i % 2) * 32);
  return s;
}

void BM_FrameBuild20000(benchmark::State& state) {
  mox_desktop_win* w = window();
  std::string line = line_of_80();
  build_frame(w, line);  // warm the glyph cache
  for (auto _ : state) build_frame(w, line);
  state.counters["instances"] = double(w->inst_count);
}
BENCHMARK(BM_FrameBuild20000)->Unit(benchmark::kMillisecond);

void BM_FrameBuildAndSubmit20000(benchmark::State& state) {
  mox_desktop_win* w = window();
  std::string line = line_of_80();
  build_frame(w, line);
  mox_win_present(w);
  for (auto _ : state) {
    build_frame(w, line);
    mox_win_present(w);
  }
}
BENCHMARK(BM_FrameBuildAndSubmit20000)->Unit(benchmark::kMillisecond);

// Present alone of a built frame: the instance upload plus what the driver does on this thread
// (with lavapipe that includes the software GPU's vertex work).
void BM_Present20000(benchmark::State& state) {
  mox_desktop_win* w = window();
  build_frame(w, line_of_80());
  for (auto _ : state) mox_win_present(w);
}
BENCHMARK(BM_Present20000)->Unit(benchmark::kMillisecond);

// The fixed cost of present: an empty frame.
void BM_PresentEmpty(benchmark::State& state) {
  mox_desktop_win* w = window();
  for (auto _ : state) {
    mox_win_clear(w, 0x101010);
    mox_win_present(w);
  }
}
BENCHMARK(BM_PresentEmpty)->Unit(benchmark::kMillisecond);

// Measuring a proportional outline slot looks every glyph up in the cache; after the first pass all hit.
void BM_GlyphCacheHit(benchmark::State& state) {
  mox_desktop_win* w = window();
  std::string text = line_of_80();
  mox_win_measure_text_sized(w, MOX_FONT_SANS, 15, 0, text.c_str(), text.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(mox_win_measure_text_sized(w, MOX_FONT_SANS, 15, 0, text.c_str(), text.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_GlyphCacheHit);

}  // namespace

BENCHMARK_MAIN();
