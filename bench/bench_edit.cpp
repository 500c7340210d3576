// Edit scripts on large texts, the rebuild of the buffer included, and the undo of a whole
// script. Baseline: PCRE2's global substitution of the same pattern on the same text, which
// builds the new text in one pass as well.

#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

#include "mox_workspace/edit_exec.hpp"

namespace kt = mox_workspace::Kesti_text;

namespace {

// 10,000 lines of 100 bytes, each holding one "foo": 1 MB with 10,000 matches.
std::string text_with_foos() {
  std::string line = "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor foo incididunt ut\n";
  line.resize(99, 'x');
  line += '\n';
  std::string out;
  out.reserve(line.size() * 10000);
  for (int i = 0; i < 10000; ++i) out += line;
  return out;
}

// 100 KB of 64-byte lines.
std::string text_100k() {
  std::string line(63, 'a');
  for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  line += '\n';
  std::string out;
  while (out.size() + line.size() <= 100 * 1024) out += line;
  return out;
}

void run_edit(benchmark::State& state, const std::string& text, const char* script) {
  int64_t changes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kt::TextBuffer b = kt::of_string(text);
    state.ResumeTiming();
    auto r = kt::edit(b, script);
    if (!r) throw std::runtime_error(r.error());
    changes = r->changes;
    benchmark::DoNotOptimize(kt::to_string(b).data());
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_edit_sub_global_1MB(benchmark::State& state) { run_edit(state, text_with_foos(), ", s/foo/bar/g"); }

void BM_edit_x_change_100KB(benchmark::State& state) { run_edit(state, text_100k(), ",x/./c/x/"); }

void run_undo(benchmark::State& state, const std::string& text, const char* script) {
  for (auto _ : state) {
    state.PauseTiming();
    kt::TextBuffer b = kt::of_string(text);
    if (!kt::edit(b, script)) throw std::runtime_error("edit failed");
    state.ResumeTiming();
    if (!kt::undo(b)) throw std::runtime_error("nothing to undo");
    benchmark::DoNotOptimize(kt::to_string(b).data());
  }
}

void BM_undo_sub_global_1MB(benchmark::State& state) { run_undo(state, text_with_foos(), ", s/foo/bar/g"); }

void BM_undo_x_change_100KB(benchmark::State& state) { run_undo(state, text_100k(), ",x/./c/x/"); }

void run_pcre2(benchmark::State& state, const std::string& text, const char* pattern, const char* repl) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
  if (!re) throw std::runtime_error("pcre2_compile");
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  std::string out(text.size() * 2 + 64, '\0');
  for (auto _ : state) {
    PCRE2_SIZE out_len = out.size();
    int n = pcre2_substitute(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_SUBSTITUTE_GLOBAL,
                             md, nullptr, reinterpret_cast<PCRE2_SPTR>(repl), PCRE2_ZERO_TERMINATED,
                             reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (n < 0) throw std::runtime_error("pcre2_substitute");
    state.counters["changes"] = n;
    benchmark::DoNotOptimize(out.data());
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
}

void BM_pcre2_sub_global_1MB(benchmark::State& state) { run_pcre2(state, text_with_foos(), "foo", "bar"); }

void BM_pcre2_x_change_100KB(benchmark::State& state) { run_pcre2(state, text_100k(), ".", "x"); }

}  // namespace

BENCHMARK(BM_edit_sub_global_1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pcre2_sub_global_1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_undo_sub_global_1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_edit_x_change_100KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pcre2_x_change_100KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_undo_x_change_100KB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
