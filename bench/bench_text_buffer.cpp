// Editing trace on a 1 MB text: keystrokes in typing runs of 1-50 bytes at a caret that jumps to a
// random place once in 50 operations, backspaces, and an undo every 1,000 operations. TextBuffer
// against a std::string with the same caret and a plain undo log (the baseline). A second family
// measures the cost of one edit against the number of pieces in the table.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "mox_workspace/text_buffer.hpp"

namespace {

namespace kt = mox_workspace::Kesti_text;

constexpr size_t text_size = 1 << 20;
constexpr int trace_ops = 200000;

enum class Op : uint8_t { Type, Backspace, Jump, Undo };
struct Step {
  Op op;
  char byte;
  double where;  // Jump: fraction of the current length
};

std::string base_text() {
  std::string t;
  std::mt19937_64 rng(1);
  while (t.size() < text_size) {
    t += "word" + std::to_string(rng() % 1000);
    t += rng() % 10 == 0 ? '\n' : ' ';
  }
  t.resize(text_size);
  return t;
}

std::vector<Step> make_trace() {
  std::mt19937_64 rng(2);
  std::vector<Step> steps;
  int run = 0;
  for (int i = 0; i < trace_ops; ++i) {
    if (i % 1000 == 999) {
      steps.push_back({Op::Undo, 0, 0});
    } else if (i % 50 == 0) {
      steps.push_back({Op::Jump, 0, static_cast<double>(rng() % 1000000) / 1000000.0});
    } else if (run == 0 && rng() % 4 == 0) {
      steps.push_back({Op::Backspace, 0, 0});
    } else {
      if (run == 0) run = 1 + static_cast<int>(rng() % 50);
      --run;
      steps.push_back({Op::Type, static_cast<char>('a' + rng() % 26), 0});
    }
  }
  return steps;
}

const std::string& text() {
  static const std::string t = base_text();
  return t;
}
const std::vector<Step>& trace() {
  static const std::vector<Step> t = make_trace();
  return t;
}

void run_buffer(kt::TextBuffer& b, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    switch (s.op) {
      case Op::Type: kt::insert_text(b, std::string_view(&s.byte, 1)); break;
      case Op::Backspace: kt::backspace(b); break;
      case Op::Undo: kt::undo(b); break;
      case Op::Jump: {
        int64_t p = static_cast<int64_t>(s.where * static_cast<double>(kt::length(b)));
        kt::set_selection(b, p, p);
        break;
      }
    }
  }
}

void BM_edit_trace_TextBuffer(benchmark::State& state) {
  size_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = kt::of_string(text());
    state.ResumeTiming();
    run_buffer(b, trace());
    benchmark::DoNotOptimize(kt::length(b));
    state.PauseTiming();
    pieces = b.table.piece_count();
    state.ResumeTiming();
  }
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["per_edit"] = benchmark::Counter(static_cast<double>(trace_ops) * state.iterations(),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The baseline: one contiguous string, a caret, and an undo log of the same entries.
struct String_model {
  struct Entry {
    size_t pos;
    std::string removed;
    size_t inserted;
  };
  std::string text;
  size_t caret = 0;
  std::vector<Entry> log;

  void record(Entry e) {
    log.push_back(std::move(e));
    if (log.size() > kt::undo_limit) log.erase(log.begin());
  }
  void run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      switch (s.op) {
        case Op::Type:
          text.insert(caret, 1, s.byte);
          record({caret, {}, 1});
          ++caret;
          break;
        case Op::Backspace:
          if (caret > 0) {
            record({caret - 1, text.substr(caret - 1, 1), 0});
            text.erase(caret - 1, 1);
            --caret;
          }
          break;
        case Op::Undo:
          if (!log.empty()) {
            Entry e = std::move(log.back());
            log.pop_back();
            text.replace(e.pos, e.inserted, e.removed);
            caret = e.pos + e.removed.size();
          }
          break;
        case Op::Jump: caret = static_cast<size_t>(s.where * static_cast<double>(text.size())); break;
      }
    }
  }
};

void BM_edit_trace_std_string(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    String_model m{text()};
    state.ResumeTiming();
    m.run(trace());
    benchmark::DoNotOptimize(m.text.size());
  }
  state.counters["per_edit"] = benchmark::Counter(static_cast<double>(trace_ops) * state.iterations(),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Cost of one edit with a given number of pieces: a keystroke at a random place and its undo, which
// merges the seam again, so the piece count stays where the setup put it.
void BM_edit_cost_by_pieces(benchmark::State& state) {
  auto b = kt::of_string(text());
  std::mt19937_64 rng(3);
  while (b.table.piece_count() < static_cast<size_t>(state.range(0))) {
    int64_t p = static_cast<int64_t>(rng() % static_cast<uint64_t>(kt::length(b)));
    kt::set_selection(b, p, p);
    kt::insert_text(b, "x");
  }
  double pieces = static_cast<double>(b.table.piece_count());
  for (auto _ : state) {
    int64_t p = static_cast<int64_t>(rng() % static_cast<uint64_t>(kt::length(b)));
    kt::set_selection(b, p, p);
    kt::insert_text(b, "y");
    kt::undo(b);
  }
  state.counters["pieces"] = pieces;
  state.counters["per_edit"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_edit_trace_TextBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_edit_trace_std_string)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_edit_cost_by_pieces)->Arg(1)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
