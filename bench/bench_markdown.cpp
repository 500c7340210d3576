// Markdown line work of prose panels: the inline tokenizer on ordinary prose and on a long line of
// unmatched openers (linear thanks to the remembered closings), and table detection over a long
// table. Baseline: a byte search (memchr through string_view::find) over the same text.
#include "mox_workspace/markdown.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  return s;
}

const std::string prose = repeat("Some **bold** words, a `code span`, an _italic_ one and plain text. ", 1 << 20);
const std::string openers = repeat(" _a_b", 1 << 20);

void BM_byte_search_baseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(prose.find('\x01'));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prose.size()));
}

void BM_tokenize_prose(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mox_workspace::Md_inline::tokenize(prose));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prose.size()));
}

void BM_tokenize_unmatched_openers(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mox_workspace::Md_inline::tokenize(openers));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * openers.size()));
}

void BM_detect_tables(benchmark::State& state) {
  std::string text = "| name | size | note |\n| :--- | ---: | :-: |\n";
  for (int i = 0; i < 10000; ++i) text += "| file" + std::to_string(i) + ".txt | " + std::to_string(i * 17) + " | **ok** |\n";
  const auto lines = mox_workspace::split_lines_bounds(text);
  for (auto _ : state) benchmark::DoNotOptimize(mox_workspace::Md_table::detect_tables(lines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_byte_search_baseline);
BENCHMARK(BM_tokenize_prose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tokenize_unmatched_openers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_detect_tables)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
