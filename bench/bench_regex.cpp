// Searches over a 10 MB text of words: the literal search against glibc's memmem, a regex with a
// literal prefix against PCRE2 with its JIT, each pair alternated, a search for a common word that must
// complete, and the pathological `(a*)*b` that must stop quickly with the budget message.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "mox_workspace/regex.hpp"
#include "mox_workspace/search.hpp"
#include "side_by_side.hpp"

namespace {

namespace kt = mox_workspace::Kesti_text;

// Built once, on the first call, and shared by the benchmarks that search it. The fixed seed gives
// the same words on every run.
const std::string& text() {
  static const std::string t = [] {
    static const char* words[] = {"the", "text", "to", "that", "this", "table", "then", "tree", "of", "and",
                                  "panel", "buffer", "search", "with", "time", "token", "tag", "line"};
    std::mt19937_64 rng(4);
    std::string s;
    // Stops at the first word that reaches 10,485,760 bytes, so the text runs slightly over.
    while (s.size() < (10u << 20)) {
      s += words[rng() % std::size(words)];
      s += rng() % 12 == 0 ? '\n' : ' ';
    }
    // No word in the list starts with "thorn", though several share "th", so a forward search has
    // to cross the whole text. The match starts 10 bytes before the end: nine letters and the
    // newline.
    s += "thornbush\n";  // the searched word, once, at the end
    return s;
  }();
  return t;
}

constexpr int rounds = 30;

void BM_literal_find_substring_from_vs_memmem(benchmark::State& state) {
  side_by_side::compare(
      state, rounds, "ours", [](side_by_side::Stopwatch&) { return kt::find_substring_from(text(), "thornbush", 0).value_or(-1); },
      "memmem",
      [](side_by_side::Stopwatch&) {
        // The 9 is the length of "thornbush" and must change with it.
        const void* p = memmem(text().data(), text().size(), "thornbush", 9);
        // Turned into an offset, with -1 for no match, so both sides return the same kind of
        // value.
        return p ? static_cast<int64_t>(static_cast<const char*>(p) - text().data()) : int64_t{-1};
      });
  state.counters["bytes"] = static_cast<double>(text().size());
}

void BM_regex_prefix_ours_vs_pcre2_jit(benchmark::State& state) {
  // Both patterns are compiled before the comparison, which leaves only the search inside the two
  // lambdas.
  auto node = *kt::compile_regex("thorn[a-z]+");
  int err = 0;
  PCRE2_SIZE off = 0;
  const char* p = "thorn[a-z]+";
  // PCRE2_MULTILINE affects only ^ and $, which this pattern does not contain.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED, PCRE2_MULTILINE, &err, &off,
                                   nullptr);
  if (!code || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
    state.SkipWithError("PCRE2 JIT unavailable");
    return;
  }
  // Sized for this pattern and reused each round. pcre2_match uses the JIT code by itself once
  // pcre2_jit_compile has succeeded.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  using Span = std::pair<int64_t, int64_t>;
  side_by_side::compare(
      state, rounds, "ours",
      [&](side_by_side::Stopwatch&) {
        auto m = kt::search_re_forward(node, text(), 0, static_cast<int64_t>(text().size()));
        return m ? Span{m->start, m->end} : Span{-1, -1};
      },
      "pcre2_jit",
      [&](side_by_side::Stopwatch&) {
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text().data()), text().size(), 0, 0, md, nullptr);
        // A negative code means no match or an error, and 0 means too few offset slots; all give
        // the same pair as a miss on our side.
        if (rc <= 0) return Span{-1, -1};
        // The offsets live inside md and the next match overwrites them, so they are copied into
        // the Span. The end is one past the last letter.
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        return Span{static_cast<int64_t>(ov[0]), static_cast<int64_t>(ov[1])};
      });
  state.counters["bytes"] = static_cast<double>(text().size());
  pcre2_match_data_free(md);
  pcre2_code_free(code);
}

void BM_regex_common_word_all_matches(benchmark::State& state) {
  // The text also holds "then", which begins with "the" and is turned down only by the closing \b.
  auto node = *kt::compile_regex("\\bthe\\b");
  size_t count = 0;
  for (auto _ : state) {
    try {
      // Assigned, not added, so the counter reports the matches of one pass however many
      // iterations run.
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
    // Two levels of result: an outer error carries a message, while an empty inner value means the
    // search finished without a match.
    if (!r || !r->has_value()) state.SkipWithError(r ? "not found" : r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_regex_pathological_budget(benchmark::State& state) {
  // Thirty letters and no b: nested stars can split the run in 2^29 ways, about 537 million, which
  // a plain backtracking search would try before giving up.
  std::string as(30, 'a');
  for (auto _ : state) {
    auto r = kt::match_regex("(a*)*b", as);
    // Here the error is the expected outcome; a normal result, even "no match", fails the
    // benchmark.
    if (r || r.error() != kt::regex_budget_message) state.SkipWithError("expected the budget message");
  }
}

// One iteration, because compare receives the number of rounds itself; the benchmarks with their
// own state loop leave the count to the library.
BENCHMARK(BM_literal_find_substring_from_vs_memmem)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_regex_prefix_ours_vs_pcre2_jit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_regex_common_word_all_matches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_regex_word_at_end)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_regex_pathological_budget)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
