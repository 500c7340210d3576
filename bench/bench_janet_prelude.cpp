// Creating a Janet VM with the whole mox prelude, against bringing up a bare Janet runtime
// with its core environment; loading the built-in formatter image against compiling its text;
// and one widget-toolkit render of a 50-widget tree.

#include <benchmark/benchmark.h>
#include <janet.h>

#include <cstdlib>
#include <string>

#include "mox_native_core/janet_image_dict.hpp"
#include "mox_native_core/mox_janet_texts.hpp"
#include "mox_native_core/mox_janet_vm.hpp"
#include "side_by_side.hpp"

namespace {

constexpr int rounds = 200;

// A VM kept alive for the whole benchmark keeps the thread's Janet runtime up, as a session
// thread's does; the cold case starts and ends the runtime with each VM.
void BM_vm_create_warm_vs_core_env(benchmark::State& state) {
  mox_janet_vm* anchor = mox_janet_vm_create("", ".");
  side_by_side::compare(
      state, rounds, "vm_create_full_prelude",
      [](side_by_side::Stopwatch&) {
        mox_janet_vm* vm = mox_janet_vm_create("", ".");
        const bool ok = vm != nullptr;
        mox_janet_vm_destroy(vm);
        return ok;
      },
      "janet_core_env",
      [](side_by_side::Stopwatch&) {
        JanetTable* env = janet_core_env(nullptr);
        return env != nullptr;
      });
  mox_janet_vm_destroy(anchor);
}

void BM_vm_create_cold_vs_janet_init(benchmark::State& state) {
  side_by_side::compare(
      state, rounds, "vm_create_full_prelude_cold",
      [](side_by_side::Stopwatch&) {
        mox_janet_vm* vm = mox_janet_vm_create("", ".");
        const bool ok = vm != nullptr;
        mox_janet_vm_destroy(vm);
        return ok;
      },
      "janet_init_core_env",
      [](side_by_side::Stopwatch&) {
        janet_init();
        const bool ok = janet_core_env(nullptr) != nullptr;
        janet_deinit();
        return ok;
      });
}

// What the first lookup of the formatter on a thread pays: the image every build makes, against
// the text it replaces. Both must give a module with a format function.
void BM_formatter_image_vs_text(benchmark::State& state) {
  const std::string_view image = Mox_janet_texts::spork_fmt_image();
  if (image.empty()) {
    state.SkipWithError("built without a formatter image");
    return;
  }
  mox_janet_vm* anchor = mox_janet_vm_create("", ".");
  JanetTable* core = janet_core_env(nullptr);
  auto has_format = [](Janet env) {
    if (!janet_checktype(env, JANET_TABLE)) return false;
    const Janet b = janet_table_get(janet_unwrap_table(env), janet_csymbolv("format"));
    return janet_checktype(b, JANET_TABLE) &&
           janet_checktype(janet_table_get(janet_unwrap_table(b), janet_ckeywordv("value")), JANET_FUNCTION);
  };
  side_by_side::compare(
      state, rounds, "formatter_image",
      [&](side_by_side::Stopwatch&) {
        const Janet m = janet_unmarshal(reinterpret_cast<const uint8_t*>(image.data()), image.size(), 0,
                                        Janet_image_dict::core(core), nullptr);
        return has_format(m);
      },
      "formatter_text",
      [&](side_by_side::Stopwatch&) {
        JanetTable* m = janet_table(32);
        m->proto = core;
        const std::string_view text = Mox_janet_texts::spork_fmt_text();
        janet_gcroot(janet_wrap_table(m));
        const int rc = janet_dobytes(m, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()),
                                     "spork/fmt.janet", nullptr);
        janet_gcunroot(janet_wrap_table(m));
        return rc == 0 && has_format(janet_wrap_table(m));
      });
  mox_janet_vm_destroy(anchor);
}

// The root card holds seven cards of seven widgets each (card, text, flow, button, dropdown,
// toggle, progress): fifty widgets.
constexpr std::string_view tree_code = R"(
(def tree
  (mox/ui/card
    ;(seq [i :range [0 7]]
       (mox/ui/card :padding 8
         (mox/ui/text (string "Section " i))
         (mox/ui/flow (mox/ui/button "Run" :on-click (fn [] i)) (mox/ui/dropdown :id (string "d" i) :options [["a" "A"] ["b" "B"]] :value "a"))
         (mox/ui/toggle "Wrap" :id (string "w" i))
         (mox/ui/progress 0.4 :label "Load")))))
)";

void BM_ui_render_50_widgets(benchmark::State& state) {
  ::unsetenv("MOX_SOCK");
  mox_janet_vm* vm = mox_janet_vm_create("", ".");
  auto eval = [&](std::string_view code) {
    char *o, *e, *v;
    const int rc = mox_janet_vm_eval(vm, code.data(), code.size(), "<bench>", 0, &o, &e, &v);
    std::string value = v ? v : "";
    std::free(o), std::free(e), std::free(v);
    return rc == 0 ? value : std::string();
  };
  eval(tree_code);
  if (eval("(+ 0 (length (mox/ui/render tree)))").empty()) state.SkipWithError("render failed");
  const std::string_view render = "(def c (mox/ui/render tree :width 560)) (c :height)";
  for (auto _ : state) benchmark::DoNotOptimize(eval(render));
  mox_janet_vm_destroy(vm);
}

}  // namespace

BENCHMARK(BM_vm_create_warm_vs_core_env)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vm_create_cold_vs_janet_init)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_formatter_image_vs_text)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ui_render_50_widgets)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
