// Searches over a 10 MB text of words: the literal search against glibc's memmem, a regex with a
// literal prefix against PCRE2 (interpreter, no JIT), a search for a common word that must
// complete, and the pathological `(a*)*b` that must stop quickly with the budget message.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "mox_workspace/regex.hpp"
#include "mox_workspace/search.hpp"

namespace {

namespace kt = mox_workspace::Kesti_text;

const std::string& text() {
  static const std::string t = [] {
    static const char* words[] = {"the", "text", "to", "that", "this", "table", "then", "tree", "of", "and",
                                  "panel", "buffer", "search", "with", "time", "token", "tag", "line"};
    std::mt19937_64 rng(4);
    std::string s;
    while (s.size() < (10u << 20)) {
      s += words[rng() % std::size(words)];
      s += rng() % 12 == 0 ? '\n' : ' ';
    }
    s += "thornbush\n";  // the searched word, once, at the end
    return s;
  }();
  return t;
}

void BM_literal_find_substring_from(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kt::find_substring_from(text(), "thornbush", 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_literal_memmem(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(memmem(text().data(), text().size(), "thornbush", 9));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_regex_prefix_ours(benchmark::State& state) {
  auto node = *kt::compile_regex("thorn[a-z]+");
  for (auto _ : state) {
    auto m = kt::search_re_forward(node, text(), 0, static_cast<int64_t>(text().size()));
    if (!m) state.SkipWithError("not found");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_regex_prefix_pcre2(benchmark::State& state) {
  int err = 0;
  PCRE2_SIZE off = 0;
  const char* p = "thorn[a-z]+";
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED, PCRE2_MULTILINE, &err, &off,
                                   nullptr);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  for (auto _ : state) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text().data()), text().size(), 0, 0, md, nullptr);
    if (rc <= 0) state.SkipWithError("not found");
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
  pcre2_match_data_free(md);
  pcre2_code_free(code);
}

void BM_regex_common_word_all_matches(benchmark::State& state) {
  auto node = *kt::compile_regex("\\bthe\\b");
  size_t count = 0;
  for (auto _ : state) {
    try {
      count = kt::all_re_matches(node, text(), 0, static_cast<int64_t>(text().size())).size();
    } catch (const kt::Regex_budget_exceeded&) {
      state.SkipWithError("budget exceeded");
    }
  }
  state.counters["matches"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_regex_word_at_end(benchmark::State& state) {
  for (auto _ : state) {
    auto r = kt::match_regex("\\bthornbush\\b", text());
    if (!r || !r->has_value()) state.SkipWithError(r ? "not found" : r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_regex_pathological_budget(benchmark::State& state) {
  std::string as(30, 'a');
  for (auto _ : state) {
    auto r = kt::match_regex("(a*)*b", as);
    if (r || r.error() != kt::regex_budget_message) state.SkipWithError("expected the budget message");
  }
}

BENCHMARK(BM_literal_find_substring_from)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_literal_memmem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_regex_prefix_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_regex_prefix_pcre2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_regex_common_word_all_matches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_regex_word_at_end)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_regex_pathological_budget)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
