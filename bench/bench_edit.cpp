// Edit scripts on large texts, the rebuild of the buffer and its undo entry included, and the undo
// of a whole script. Baseline: PCRE2's JIT-compiled global substitution of the same pattern on the
// same text, which builds the new text in one pass as well, alternated with ours.

#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mox_workspace/edit_exec.hpp"
#include "side_by_side.hpp"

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

// PCRE2 in its fast mode: the pattern compiled by its JIT, substituting globally into a buffer
// made large enough once.
class Pcre2_jit {
 public:
  explicit Pcre2_jit(const char* pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
    if (!re_) throw std::runtime_error("pcre2_compile");
    if (pcre2_jit_compile(re_, PCRE2_JIT_COMPLETE) != 0) throw std::runtime_error("pcre2_jit_compile");
    md_ = pcre2_match_data_create_from_pattern(re_, nullptr);
  }
  ~Pcre2_jit() {
    pcre2_match_data_free(md_);
    pcre2_code_free(re_);
  }
  Pcre2_jit(const Pcre2_jit&) = delete;
  Pcre2_jit& operator=(const Pcre2_jit&) = delete;

  std::string_view substitute(const std::string& text, const char* repl) {
    out_.resize(text.size() * 2 + 64);
    PCRE2_SIZE out_len = out_.size();
    int n = pcre2_substitute(re_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_SUBSTITUTE_GLOBAL,
                             md_, nullptr, reinterpret_cast<PCRE2_SPTR>(repl), PCRE2_ZERO_TERMINATED,
                             reinterpret_cast<PCRE2_UCHAR*>(out_.data()), &out_len);
    if (n < 0) throw std::runtime_error("pcre2_substitute");
    return std::string_view(out_.data(), out_len);
  }

 private:
  pcre2_code* re_ = nullptr;
  pcre2_match_data* md_ = nullptr;
  std::string out_;
};

constexpr int rounds = 40;

// The edit with its undo entry recorded, against PCRE2's substitution of the same pattern; the
// texts they make must be equal.
void edit_vs_pcre2(benchmark::State& state, const std::string& text, const char* script, const char* pattern,
                   const char* repl) {
  Pcre2_jit pcre(pattern);
  int64_t changes = 0;
  side_by_side::compare(
      state, rounds, "edit",
      [&](side_by_side::Stopwatch& w) {
        kt::TextBuffer b = kt::of_string(text);
        w.start();
        auto r = kt::edit(b, script);
        if (!r) throw std::runtime_error(r.error());
        const std::string& out = kt::to_string(b);
        w.stop();
        changes = r->changes;
        if (b.undo.empty()) throw std::runtime_error("no undo entry");
        return std::hash<std::string_view>{}(out);
      },
      "pcre2_jit",
      [&](side_by_side::Stopwatch& w) {
        w.start();
        std::string_view out = pcre.substitute(text, repl);
        w.stop();
        return std::hash<std::string_view>{}(out);
      });
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_edit_sub_global_1MB(benchmark::State& state) {
  edit_vs_pcre2(state, text_with_foos(), ", s/foo/bar/g", "foo", "bar");
}

void BM_edit_x_change_100KB(benchmark::State& state) { edit_vs_pcre2(state, text_100k(), ",x/./c/x/", ".", "x"); }

// The undo of a whole script. Its set-up (the script itself) is far longer than the undo, so the
// rounds are counted rather than left to the benchmark library, which would repeat the set-up
// tens of thousands of times.
void run_undo(benchmark::State& state, const std::string& text, const char* script) {
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      kt::TextBuffer b = kt::of_string(text);
      if (!kt::edit(b, script)) throw std::runtime_error("edit failed");
      side_by_side::Stopwatch w;
      if (!kt::undo(b)) throw std::runtime_error("nothing to undo");
      const std::string& back = kt::to_string(b);
      w.stop();
      ms.push_back(w.ms());
      if (back != text) throw std::runtime_error("undo did not restore the text");
    }
  }
  state.counters["min_ms"] = side_by_side::minimum(ms);
  state.counters["median_ms"] = side_by_side::median(ms);
}

void BM_undo_sub_global_1MB(benchmark::State& state) { run_undo(state, text_with_foos(), ", s/foo/bar/g"); }

void BM_undo_x_change_100KB(benchmark::State& state) { run_undo(state, text_100k(), ",x/./c/x/"); }

}  // namespace

BENCHMARK(BM_edit_sub_global_1MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_undo_sub_global_1MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_edit_x_change_100KB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_undo_x_change_100KB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
