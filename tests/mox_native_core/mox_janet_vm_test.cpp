// The C-level Janet host over the real libjanet: reloads and their rollback, hooks and
// their arguments, the managed-panel table, interrupts, marshalling and formatting.

#include "mox_native_core/mox_janet_vm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mox_native_core/mox_janet_vm_internal.hpp"

namespace {

// Takes ownership of a text returned by the host and frees it. Null becomes "<null>", so a test
// can tell a missing text from an empty one.
std::string take_or_null(char* s) {
  std::string r = s ? s : "<null>";
  free(s);
  return r;
}

// The result code and the three texts of one operation: captured standard output, errors, and the
// printed result value.
struct Out {
  int rc = 0;
  std::string out, err, value;
};

// Marks the operation as drawn, as the canvas and frame natives do.
Janet test_draw(int32_t argc, Janet*) {
  janet_fixarity(argc, 0);
  // The mark goes to the VM whose operation is running, which is how the host knows to skip the
  // render that would otherwise follow.
  mox_janet_note_rendered(mox_janet_active_vm());
  return janet_wrap_nil();
}

// Formats its argument from inside a running operation, as a native of the library may.
Janet test_format(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  const char* src = janet_getcstring(argv, 0);
  char *f = nullptr, *e = nullptr;
  const int rc = mox_janet_format(src, strlen(src), 1, &f, &e);
  // janet_cstringv copies the text into Janet's heap, so both C buffers can be freed before
  // returning. On failure the error text is returned in place of the formatted one.
  const Janet r = janet_cstringv(rc == 0 ? f : e);
  free(f);
  free(e);
  return r;
}

// Gives each test its own VM with two extra natives, and wraps the C calls so that their texts
// arrive as strings that need no freeing.
class JanetVm : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = mox_janet_vm_create("", nullptr);
    ASSERT_NE(vm, nullptr);
    static const JanetReg natives[] = {
        {"test/draw", test_draw, nullptr}, {"test/format", test_format, nullptr}, {nullptr, nullptr, nullptr}};
    // The names in the table already carry their test/ prefix and are bound as written. They go
    // into the environment the VM's programs build on, so plain evaluations and reloads both find
    // them.
    janet_cfuns(vm->mox_env, "test", natives);
  }
  void TearDown() override { mox_janet_vm_destroy(vm); }

  // A transactional evaluation is a reload: it replaces the program, calls its state functions and
  // is undone on failure. A plain one adds to what is already defined.
  Out eval(std::string_view code, bool transactional = false, const char* source = "<test>") {
    char *o, *e, *v;
    Out r;
    // The three pointers start uninitialized, so the host has to set each of them whether or not
    // the code succeeds.
    r.rc = mox_janet_vm_eval(vm, code.data(), code.size(), source, transactional ? 1 : 0, &o, &e, &v);
    r.out = take_or_null(o), r.err = take_or_null(e), r.value = take_or_null(v);
    return r;
  }
  Out reload(std::string_view code) { return eval(code, true, "app.janet"); }

  // Calls a function of the program by name. The code is 0 when it ran, 1 when there is no such
  // function, and -1 when it failed.
  Out hook(const char* name, const std::vector<std::string>& args = {}, bool pass_state = false) {
    std::vector<const char*> argv;
    // These pointers refer to the strings in args, which stay alive until the call returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    char *o, *e, *v;
    Out r;
    r.rc = mox_janet_vm_call_hook(vm, name, pass_state ? 1 : 0, int(argv.size()), argv.data(), &o, &e, &v);
    r.out = take_or_null(o), r.err = take_or_null(e), r.value = take_or_null(v);
    return r;
  }

  // Copies the panel table in slot order, so that later calls into the VM cannot change what a
  // test compares.
  std::vector<std::pair<int, std::string>> managed() {
    std::vector<std::pair<int, std::string>> r;
    for (int i = 0; i < mox_janet_vm_managed_count(vm); ++i)
      r.emplace_back(mox_janet_vm_managed_id(vm, i), mox_janet_vm_managed_title(vm, i));
    return r;
  }

  mox_janet_vm* vm = nullptr;
};

// Calling render leaves three traces to look for after a failed reload: panel 7, a higher count,
// and the stored state. The :v1 in on-exec tells which version of the program answers.
constexpr const char* app_v1 = R"(
(mox/defstate st @{:renders 0})
(defn render [s] (mox/track-managed 7 "seven") (update s :renders inc) (s :renders))
(defn on-exec [word &opt rest] [:v1 word])
(defn titles [] (get __mox_states__ :__opened_titles__))
(put __mox_states__ :__opened_titles__ @{"seven" true})
)";

// A reload that fails must leave hooks, panels and stored states as they were. Each broken program
// defines on-tick or a new on-exec, so anything left behind would show.
TEST_F(JanetVm, FailedReloadKeepsTheRunningProgram) {
  const Out ok = reload(app_v1);
  ASSERT_EQ(ok.rc, 0) << ok.err;
  // The mask reports only hooks the host knows; titles is an ordinary function and sets no bit.
  ASSERT_EQ(mox_janet_vm_hook_mask(vm), MOX_JANET_HOOK_RENDER | MOX_JANET_HOOK_ON_EXEC);

  struct Case {
    const char* what;
    const char* code;
    int rc;
    const char* err;
  };
  // The codes tell the stages apart: 4 for parsing, 2 for compiling, 1 for an error while running.
  // In the last row both definitions have already been made when the error comes, so they have to
  // be taken back.
  const Case cases[] = {
      {"parse error", "(defn on-exec [w] :v2)\n(defn on-tick [] (", 4, "parse error"},
      {"compile error", "(defn on-tick [] 1)\n(defn on-exec [w] (no-such-fn w))", 2, "compile error"},
      {"runtime error", "(defn on-tick [] 1)\n(defn on-exec [w] :v2)\n(error \"boom\")", 1, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Out bad = reload(c.code);
    EXPECT_EQ(bad.rc, c.rc);
    EXPECT_NE(bad.err.find(c.err), std::string::npos) << bad.err;
    EXPECT_EQ(bad.value, "");
    EXPECT_EQ(mox_janet_vm_hook_mask(vm), MOX_JANET_HOOK_RENDER | MOX_JANET_HOOK_ON_EXEC);
    // Checked before the hook calls below, because on-exec is followed by a render, which would
    // track panel 7 again and hide a lost table.
    EXPECT_EQ(managed(), (std::vector<std::pair<int, std::string>>{{7, "seven"}}));
    EXPECT_EQ(hook("on-exec", {"w"}).value, "(:v1 \"w\")");
    // Code 1 means that on-tick is still undefined, although the failed code contained a
    // definition of it.
    EXPECT_EQ(hook("on-tick").rc, 1);
    EXPECT_EQ(hook("titles").value, "@{\"seven\" true}");
  }
}

// After evaluating, a reload calls on-reload and then render, each if defined, and reports the
// value of the last one called. If neither runs, the value of the code itself is reported. Drawing
// during evaluation suppresses the render.
TEST_F(JanetVm, ReloadReportsTheLastStateFunctionThatRan) {
  struct Case {
    const char* what;
    const char* code;
    const char* value;
    int renders;  // render calls seen by the program after the reload
  };
  const Case cases[] = {
      {"render only", "(defn render [s] (++ (s :n)) [:render (s :n)])", "(:render 1)", 1},
      {"on-reload and render", "(defn on-reload [s] :reloaded)\n(defn render [s] (++ (s :n)) :render)",
       ":render", 1},
      {"on-reload only", "(defn on-reload [s] :reloaded)", ":reloaded", 0},
      {"neither", ":evaluated", ":evaluated", 0},
      {"drew while evaluating", "(defn render [s] (++ (s :n)) :render)\n(test/draw)\n:evaluated",
       ":evaluated", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new VM for each row, because a stored state outlives reloads and the render count would
    // carry over. TearDown destroys the last one.
    mox_janet_vm_destroy(vm);
    SetUp();
    // The state is defined by a plain evaluation, which does not render, so :n is still 0 when the
    // reload begins.
    ASSERT_EQ(eval("(mox/defstate st @{:n 0})").rc, 0);
    const Out r = reload(c.code);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(eval("(st :n)").value, std::to_string(c.renders));
  }
}

TEST_F(JanetVm, StateSurvivesReloadsAndPlainEvalsDoNotRender) {
  ASSERT_EQ(reload(app_v1).rc, 0);
  ASSERT_EQ(reload(app_v1).rc, 0);
  // Each reload renders once and the second defstate keeps the stored table, so the count is 1 + 1
  // = 2; a state made anew would show 1.
  EXPECT_EQ(eval("(st :renders)").value, "2");
  // A plain evaluation neither renders nor drops earlier definitions.
  EXPECT_EQ(eval("(def extra 5)").rc, 0);
  EXPECT_EQ(eval("[(st :renders) extra]").value, "(2 5)");
}

// An error raised in a state function gives -1, unlike the positive codes for errors in the code
// itself. Neither function takes a parameter, so the calls must also work without passing the
// state.
TEST_F(JanetVm, FailingRenderOrOnReloadFailsTheReload) {
  for (const char* code : {"(defn render [] (error \"render broke\"))",
                           "(defn on-reload [] (error \"render broke\"))"}) {
    SCOPED_TRACE(code);
    const Out r = reload(code);
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err.find("render broke"), std::string::npos) << r.err;
    EXPECT_EQ(r.value, "");
  }
}

TEST_F(JanetVm, OutputIsCapturedPerOperation) {
  const Out r = eval("(print \"hello\") (eprint \"warn\") (prin \"x\") 42");
  EXPECT_EQ(r.rc, 0);
  // prin adds no newline, and what eprint writes goes to the error text, so the two streams are
  // kept apart.
  EXPECT_EQ(r.out, "hello\nx");
  EXPECT_EQ(r.err, "warn\n");
  EXPECT_EQ(r.value, "42");
  ASSERT_EQ(eval("(defn render [] (print \"drawn\"))").rc, 0);
  const Out h = hook("render");
  // One line only: text from earlier operations is not repeated, and calling render as a hook does
  // not cause a second render.
  EXPECT_EQ(h.out, "drawn\n");
  // A nil result is reported as an empty text, not as "nil".
  EXPECT_EQ(eval("nil").value, "");
}

TEST_F(JanetVm, UndefinedHookGivesOneAndEmptyTexts) {
  const Out r = hook("on-tick");
  EXPECT_EQ(r.rc, 1);
  // Comparing with "" also rules out null, which take_or_null would turn into "<null>".
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.value, "");
  // A name bound to something that is not a function is no hook either.
  ASSERT_EQ(eval("(def on-tick 3)").rc, 0);
  EXPECT_EQ(hook("on-tick").rc, 1);
  // Without a VM the call gives -1, and the three output pointers may be null.
  EXPECT_EQ(mox_janet_vm_call_hook(nullptr, "render", 0, 0, nullptr, nullptr, nullptr, nullptr), -1);
}

// The host fits the arguments to the function: surplus ones are dropped, while missing ones are
// left to fail as an arity error.
TEST_F(JanetVm, HookArgumentsFollowTheCalleesArity) {
  ASSERT_EQ(eval(R"(
    (defn count-args [& xs] (length xs))
    (defn first-arg [a] a)
    (defn two-args [a b] [a b])
    (defn no-args [] :none)
  )").rc, 0);
  std::vector<std::string> seventeen;
  // Seventeen is one more than a hook call passes on, so the variadic function counts 16.
  for (int i = 0; i < 17; ++i) seventeen.push_back(std::to_string(i));
  struct Case {
    const char* hook;
    std::vector<std::string> args;
    int rc;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"count-args", seventeen, 0, "16"},
      {"first-arg", {"x", "y", "z"}, 0, "\"x\""},
      {"no-args", {"x"}, 0, ":none"},
      {"two-args", {"x"}, -1, ""},
      {"first-arg", {}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook + std::to_string(c.args.size()));
    const Out r = hook(c.hook, c.args);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_EQ(r.value, c.value);
  }
}

// With pass_state set and no arguments given, the hook receives the first state that was defined;
// second-state below is not the one passed.
TEST_F(JanetVm, DefaultStateIsThePrimaryState) {
  ASSERT_EQ(eval("(defn peek [s] s) (defn peek-none [] :no-arg)").rc, 0);
  Out r = hook("peek", {}, true);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.value, "");  // nil: no state defined yet
  // A function without parameters is called without the state and does not fail.
  EXPECT_EQ(hook("peek-none", {}, true).value, ":no-arg");
  ASSERT_EQ(eval("(mox/defstate first-state @{:a 1}) (mox/defstate second-state @{:b 2})").rc, 0);
  EXPECT_EQ(hook("peek", {}, true).value, "@{:a 1}");
  // Given arguments win over the state.
  EXPECT_EQ(hook("peek", {"given"}, true).value, "\"given\"");
  // defstate keeps the stored value when the program is evaluated again.
  ASSERT_EQ(eval("(put first-state :a 9) (mox/defstate first-state @{:a 1})").rc, 0);
  EXPECT_EQ(hook("peek", {}, true).value, "@{:a 9}");
}

// Hooks other than render are followed by a render unless something was drawn meanwhile. The count
// in st shows how many renders really took place.
TEST_F(JanetVm, HooksRenderAfterwardsUnlessTheyDrew) {
  ASSERT_EQ(eval(R"(
    (mox/defstate st @{:renders 0})
    (defn render [s] (++ (s :renders)) :r)
    (defn on-tick [s] (if (__mox_states__ :__in_tick__) :in-tick :not-in-tick))
    (defn tick-flag [s] (__mox_states__ :__in_tick__))
    (defn draws [s] (test/draw) :drew)
  )").rc, 0);
  EXPECT_EQ(hook("on-tick", {}, true).value, ":in-tick");
  EXPECT_EQ(eval("(st :renders)").value, "1");
  // The flag is set only while on-tick runs. "false" shows that it was cleared by storing false,
  // since nil would give an empty text.
  EXPECT_EQ(hook("tick-flag", {}, true).value, "false");
  // The tick-flag call rendered too and raised the count to 2. Setting it back to 1 makes the end
  // easy to follow: draws adds nothing and render adds one, giving 2.
  ASSERT_EQ(eval("(set (st :renders) 1)").rc, 0);
  EXPECT_EQ(hook("draws", {}, true).value, ":drew");
  EXPECT_EQ(hook("render", {}, true).value, ":r");
  EXPECT_EQ(eval("(st :renders)").value, "2");
}

TEST_F(JanetVm, UiWordsGoToTheWidgetDispatcher) {
  // Registers one callback that takes the argument and the selection, and one that takes nothing
  // and is registered with an extra true. That flag decides below whether an open dropdown stays
  // open after the callback.
  ASSERT_EQ(eval(R"(
    (mox/defstate st @{:renders 0})
    (defn render [s] (++ (s :renders)))
    (def id (__mox_ui_register_callback (fn [arg sel] (put st :clicked [arg sel]))))
    (def id-noarg (__mox_ui_register_callback (fn [] (put st :plain true)) true))
    (__mox_ui_set_open_dropdown "dd")
  )").rc, 0);
  ASSERT_EQ(eval("id").value, "\"@ui:cb:0\"");
  // No on-exec is defined: the dispatcher still runs, then render.
  Out r = hook("on-exec", {"@ui:cb:0", "rest", "selection"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // The value tells whether the dispatcher found something to do for the word; the unknown id 99
  // further down gives "false".
  EXPECT_EQ(r.value, "true");
  EXPECT_EQ(eval("(st :clicked)").value, "(\"rest\" \"selection\")");
  EXPECT_EQ(eval("(st :renders)").value, "1");
  EXPECT_EQ(eval("(mox/ui/open-dropdown)").value, "");

  ASSERT_EQ(eval("(__mox_ui_set_open_dropdown \"dd\")").rc, 0);
  EXPECT_EQ(hook("on-exec", {"@ui:cb:1"}).value, "true");
  // The callback registered with true leaves the dropdown open, whereas the first one closed it.
  // The word @ui:dd-close then closes it explicitly.
  EXPECT_EQ(eval("[(st :plain) (mox/ui/open-dropdown)]").value, "(true \"dd\")");
  EXPECT_EQ(hook("on-exec", {"@ui:dd-close"}).value, "true");
  EXPECT_EQ(eval("(mox/ui/open-dropdown)").value, "");
  EXPECT_EQ(hook("on-exec", {"@ui:cb:99"}).value, "false");
  // Four dispatched words made four renders, the one for the unknown id included; the evaluations
  // in between add none.
  EXPECT_EQ(eval("(st :renders)").value, "4");
  // Other words go to the program's own on-exec.
  EXPECT_EQ(hook("on-exec", {"Run"}).rc, 1);
}

TEST_F(JanetVm, PlumbContextIsBuiltFromTheArguments) {
  // on-plumb ignores its own parameters and returns the context table's fields, so the test sees
  // what the host stored and not what it passed.
  ASSERT_EQ(eval(R"(
    (defn on-plumb [& _]
      (def c (__mox_states__ :__plumb_ctx__))
      [(c :token) (c :source) (c :from-tag) (c :rule) (c :action) (c :origin-title) (c :origin-id) (c :captures)])
  )").rc, 0);
  struct Case {
    std::vector<std::string> args;
    const char* value;
  };
  // The first row fills every field: the origin id becomes a number, and the tab-separated
  // captures keep an empty last entry, so two tabs give three. The others show the defaults for
  // missing or empty arguments, and "x1", which is no number, becoming 0.
  const std::vector<Case> cases = {
      {{"file.c:12", "tag", "src", "open", "+Errors", "42", "file.c\t12\t"},
       "(\"file.c:12\" :tag true \"src\" \"open\" \"+Errors\" 42 @[\"file.c\" \"12\" \"\"])"},
      {{"tok"}, "(\"tok\" :body false \"\" \"\" \"\" 0 @[])"},
      {{"tok", "", "", "", "", "x1", ""}, "(\"tok\" :body false \"\" \"\" \"\" 0 @[])"},
  };
  for (const Case& c : cases) {
    const Out r = hook("on-plumb", c.args);
    EXPECT_EQ(r.rc, 0) << r.err;
    // The printer breaks long tuples into lines.
    std::string flat = r.value;
    // Replaces a line break and the space after it with one space. Every pass removes a newline,
    // so the loop ends.
    for (size_t at; (at = flat.find("\n ")) != std::string::npos;) flat.replace(at, 2, " ");
    EXPECT_EQ(flat, c.value);
  }
}

TEST_F(JanetVm, TrackManagedKeepsThirtyTwoPanels) {
  // The loop fills the table with ids 1 to 32. Ids of 0 or below are then ignored, a known id
  // without a title or with nil keeps its old title, a new title replaces the old one in the same
  // slot, and id 33 finds no room.
  const Out r = eval(R"(
    (for i 1 33 (mox/track-managed i (string "p" i)))
    (mox/track-managed 0 "ignored")
    (mox/track-managed -3)
    (mox/track-managed 5)
    (mox/track-managed 6 nil)
    (mox/track-managed 7 "renamed")
    (mox/track-managed 33 "late")
  )");
  ASSERT_EQ(r.rc, 0) << r.err;
  // The call returns the id it was given even though the full table did not take it.
  EXPECT_EQ(r.value, "33");
  const auto panels = managed();
  ASSERT_EQ(panels.size(), 32u);
  EXPECT_EQ(panels[0], (std::pair<int, std::string>{1, "p1"}));
  EXPECT_EQ(panels[4], (std::pair<int, std::string>{5, "p5"}));
  EXPECT_EQ(panels[5], (std::pair<int, std::string>{6, "p6"}));
  EXPECT_EQ(panels[6], (std::pair<int, std::string>{7, "renamed"}));
  EXPECT_EQ(panels[31].first, 32);

  int32_t ids[4];
  char titles[4][MOX_JANET_TITLE_BYTES];
  // The snapshot copies no more entries than the buffers hold and returns the number copied: 4 of
  // the 32 here.
  EXPECT_EQ(mox_janet_vm_snapshot_managed(vm, ids, titles, 4), 4);
  EXPECT_EQ(ids[3], 4);
  EXPECT_STREQ(titles[3], "p4");
  EXPECT_EQ(mox_janet_vm_snapshot_managed(vm, nullptr, nullptr, 0), 0);
  // Valid indexes are 0 to 31. Outside them the id is 0 and the title an empty string, not null,
  // so callers can use it directly.
  EXPECT_EQ(mox_janet_vm_managed_id(vm, 32), 0);
  EXPECT_STREQ(mox_janet_vm_managed_title(vm, -1), "");
  EXPECT_NE(eval("(mox/track-managed \"x\")").rc, 0);
}

TEST_F(JanetVm, LongTitlesKeep127Bytes) {
  ASSERT_EQ(eval("(mox/track-managed 1 (string/repeat \"t\" 300))").rc, 0);
  // The 300-byte title is cut to 127 bytes and still ends in a NUL, which building the string
  // relies on.
  EXPECT_EQ(std::string(mox_janet_vm_managed_title(vm, 0)), std::string(127, 't'));
}

TEST_F(JanetVm, InterruptStopsALongLoop) {
  // The evaluation blocks this thread, so the interrupt has to come from another one. The delay
  // lets the loop start; an interrupt that came too early would stay pending and stop it all the
  // same.
  std::thread interrupter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mox_janet_vm_interrupt(vm);
  });
  const Out r = eval("(var i 0) (while true (++ i))");
  // Joined before the checks, so the thread no longer uses vm when the test goes on.
  interrupter.join();
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.err.find("[mox-janet] execution interrupted"), std::string::npos) << r.err;
  // The VM goes on working.
  const Out after = eval("(+ 1 2)");
  EXPECT_EQ(after.rc, 0);
  EXPECT_EQ(after.value, "3");
}

// An interrupt requested between operations waits for the next one and stops it. Once that has
// happened it is spent, so the evaluation after it succeeds.
TEST_F(JanetVm, InterruptWhileIdleStopsTheNextOperation) {
  mox_janet_vm_interrupt(vm);
  mox_janet_vm_interrupt(vm);  // one pending interrupt, however often asked
  const Out r = eval("(+ 1 2)");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.err.find("[mox-janet] execution interrupted"), std::string::npos);
  EXPECT_EQ(eval("(+ 1 2)").rc, 0);

  // Hooks obey a pending interrupt as well. Without it this one would loop forever and the test
  // would hang.
  ASSERT_EQ(eval("(defn spin [] (forever))").rc, 0);
  mox_janet_vm_interrupt(vm);
  const Out h = hook("spin");
  EXPECT_EQ(h.rc, -1);
  EXPECT_NE(h.err.find("[mox-janet] execution interrupted"), std::string::npos);
}

TEST_F(JanetVm, CurrentSourceTakesOnlyPaths) {
  struct Case {
    const char* source;
    const char* current;
  };
  // The rows share one VM and their order matters: the second to fourth expect the path set by the
  // first, because a bracketed, empty or null source does not replace it.
  const Case cases[] = {
      {"apps/clock.janet", "apps/clock.janet"},
      {"<vm-call>", "apps/clock.janet"},
      {"", "apps/clock.janet"},
      {nullptr, "apps/clock.janet"},
      {"other.janet", "other.janet"},
  };
  for (const Case& c : cases) {
    char *o, *e, *v;
    ASSERT_EQ(mox_janet_vm_eval(vm, "1", 1, c.source, 0, &o, &e, &v), 0);
    free(o), free(e), free(v);
    EXPECT_EQ(vm->current_source, c.current);
  }
  // Without a source the code still sees a name for its file, the placeholder <janet>.
  EXPECT_EQ(eval("(dyn :current-file)", false, nullptr).value, "\"<janet>\"");
}

// A reload must load imported modules afresh, so a cached entry disappears. The formatter's module
// is the exception and has to survive in the cache.
TEST_F(JanetVm, ReloadEmptiesTheModuleCacheButKeepsTheFormatter) {
  ASSERT_EQ(eval("(put module/cache \"some/module\" @{})").rc, 0);
  ASSERT_EQ(reload(":ok").rc, 0);
  EXPECT_EQ(eval("[(get module/cache \"some/module\") (truthy? (get module/cache \"spork/fmt\"))]").value,
            "(nil true)");
}

// The result is returned as marshalled bytes instead of printed text. The definitions in the code
// take effect too, as the hook mask shows.
TEST_F(JanetVm, MarshalledEvaluation) {
  uint8_t* bytes = nullptr;
  size_t len = 0;
  char* err = nullptr;
  const std::string code = "(defn render [] 1) @{:answer 42}";
  ASSERT_EQ(mox_janet_vm_eval_marshal(vm, code.data(), code.size(), &bytes, &len, &err), 0);
  ASSERT_NE(bytes, nullptr);
  // Unmarshalling needs a Janet runtime on this thread; the fixture's VM provides it.
  const Janet back = janet_unmarshal(bytes, len, 0, nullptr, nullptr);
  EXPECT_TRUE(janet_checktype(back, JANET_TABLE));
  EXPECT_EQ(janet_unwrap_number(janet_table_get(janet_unwrap_table(back), janet_ckeywordv("answer"))), 42);
  EXPECT_EQ(mox_janet_vm_hook_mask(vm), MOX_JANET_HOOK_RENDER);
  // Bytes and error text both belong to the caller; free accepts the null left where there is no
  // text.
  free(bytes);
  free(err);

  struct Case {
    const char* code;
    const char* err;
  };
  const Case failing[] = {
      {"(error \"nope\")", "nope"},
      {"(def t @{}) (put t :self t) t", "error"},  // a cycle cannot be marshalled
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.code);
    // The pointer still holds the address freed earlier, so it is cleared before the check that a
    // failure yields no bytes.
    bytes = nullptr;
    const std::string s = c.code;
    EXPECT_NE(mox_janet_vm_eval_marshal(vm, s.data(), s.size(), &bytes, &len, &err), 0);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_NE(take_or_null(err).find(c.err), std::string::npos);
  }
}

// Text with unbalanced brackets gives -1 and an error instead of a guess at the layout. Blank
// input gives an empty text, without the trailing newline even when one is asked for.
TEST_F(JanetVm, FormatKeepsParsableTextAndRefusesTheRest) {
  struct Case {
    const char* src;
    int trailing;
    int rc;
    const char* text;  // the formatted text; null: any error text
  };
  const Case cases[] = {
      {"(def   x 1)", 1, 0, "(def x 1)\n"},
      {"(def x 1)\n\n", 0, 0, "(def x 1)"},
      {"", 1, 0, ""},
      {"  \n", 1, 0, ""},
      {"(def x", 1, -1, nullptr},
      {"(def x))", 1, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    char *f = nullptr, *e = nullptr;
    const int rc = mox_janet_format(c.src, strlen(c.src), c.trailing, &f, &e);
    EXPECT_EQ(rc, c.rc);
    // Exactly one of the two texts is set, and take_or_null frees it.
    if (c.text) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(take_or_null(f), c.text);
    } else {
      EXPECT_EQ(f, nullptr);
      EXPECT_NE(take_or_null(e), "<null>");
    }
  }
}

// The formatter runs in the same runtime as the hook that calls it, so it must neither lose nor
// redirect the output being captured: both prints, before and after the call, have to arrive.
TEST_F(JanetVm, FormatInsideAnOperationKeepsItsOutput) {
  ASSERT_EQ(eval(R"janet(
    (defn go [] (print "before") (def f (test/format "(def x 1)")) (print "after") f)
  )janet").rc, 0);
  const Out r = hook("go");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "before\nafter\n");
  EXPECT_EQ(r.value, "\"(def x 1)\\n\"");
}

// Collections forced between and inside operations: every value the host keeps across a
// call into Janet must stay rooted, or the texts it reports would come from freed memory.
TEST_F(JanetVm, ForcedCollectionsKeepTheReportedTexts) {
  janet_collect();
  // The large buffers, filled with the bytes 66 and 67, are allocated right after a collection so
  // that they are likely to overwrite memory just released; a value the host failed to root would
  // then show up as wrong text.
  const Out loaded = eval(R"janet(
    (mox/defstate st @{:n 0})
    (defn on-reload [s] (gccollect) (buffer/new-filled 4000000 66) (gccollect) @"reloaded")
    (defn render [s] (gccollect) (print "drawn") (gccollect) (buffer "r" (s :n)))
    (defn on-exec [w r sel] (gccollect) (buffer/new-filled 4000000 67) (gccollect) (string w "/" r "/" sel))
    (defn on-plumb [tok src] (gccollect) (get-in __mox_states__ [:__plumb_ctx__ :token]))
    (defn grow [] (gccollect) (eprint "e") (gccollect) (print "o") (gccollect) @{:k (string/repeat "v" 3)})
    (gccollect)
    @[1 2]
  )janet", true, "app.janet");
  ASSERT_EQ(loaded.rc, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "drawn\n");
  // render runs after on-reload, so its buffer is the reported value: "r" followed by the count 0.
  EXPECT_EQ(loaded.value, "@\"r0\"");
  // Several rounds, so that each operation also runs on a heap the earlier ones have filled and
  // collected.
  for (int i = 0; i < 3; ++i) {
    janet_collect();
    const Out exec = hook("on-exec", {"go", "far", "sel"});
    EXPECT_EQ(exec.rc, 0) << exec.err;
    EXPECT_EQ(exec.value, "\"go/far/sel\"");
    // The hook prints nothing itself; this line comes from the render that follows it.
    EXPECT_EQ(exec.out, "drawn\n");
    janet_collect();
    EXPECT_EQ(hook("on-plumb", {"token-x", "tag"}).value, "\"token-x\"");
    janet_collect();
    const Out g = eval("(grow)");
    EXPECT_EQ(g.out, "o\n");
    EXPECT_EQ(g.err, "e\n");
    EXPECT_EQ(g.value, "@{:k \"vvv\"}");
    janet_collect();
    // The short collection interval makes collections frequent while the formatter works, and it
    // is raised again afterwards. Each formatted line is "(def y @[1 2 3])" with its newline, 17
    // bytes, and 3000 of them make 51000.
    const Out big = eval(R"janet((do (def src (string/repeat "(def   y @[1 2 3])\n" 3000)) (gcsetinterval 1000) (def r (test/format src)) (gcsetinterval 100000000) (length r)))janet");
    EXPECT_EQ(big.value, "51000") << big.err;
    const Out f = eval(R"janet((do (gccollect) (test/format "(def   y 2)")))janet");
    EXPECT_EQ(f.value, "\"(def y 2)\\n\"") << f.err;
    // What Janet prints outside the fibers it runs: the errors of the code and a failed hook's
    // trace, and what fibers the code started print when the event loop runs them.
    janet_collect();
    // The first form runs and collects before the second one fails to compile, so the error is
    // reported after a collection.
    const Out compile = eval("(gccollect) (no-such-fn 1)");
    EXPECT_NE(compile.err.find("compile error"), std::string::npos) << compile.err;
    janet_collect();
    ASSERT_EQ(eval("(defn fail [] (gccollect) (error \"boom in a hook\"))").rc, 0);
    const Out failed = hook("fail");
    EXPECT_NE(failed.rc, 0);
    EXPECT_NE(failed.err.find("boom in a hook"), std::string::npos) << failed.err;
    // Besides the message, the error text holds the stack trace, which names the failing function.
    EXPECT_NE(failed.err.find("in fail"), std::string::npos) << failed.err;
    janet_collect();
    // The spawned fiber prints only after the main code has produced :now. The host must therefore
    // run the event loop before it closes the capture, or "later" would be missing.
    const Out spawned = eval("(ev/spawn (gccollect) (print \"later\")) :now");
    EXPECT_EQ(spawned.out, "later\n") << spawned.err;
    EXPECT_EQ(spawned.value, ":now");
    char *fo = nullptr, *fe = nullptr;
    // Here the formatter is called from C with no operation running, which it must support as
    // well; 8 is the length of the source in bytes.
    ASSERT_EQ(mox_janet_format("(+  1 2)", 8, 1, &fo, &fe), 0);
    EXPECT_EQ(take_or_null(fo), "(+ 1 2)\n");
    free(fe);
  }
}

// The Janet runtime belongs to the thread and is shared by the VMs on it. It has to last until the
// last VM is destroyed, and a later VM must be able to start a new one.
TEST(JanetVmThread, VmsOfOneThreadShareItsRuntime) {
  mox_janet_vm* a = mox_janet_vm_create(nullptr, "");
  mox_janet_vm* b = mox_janet_vm_create("/tmp/sock", "/root/dir");
  ASSERT_TRUE(a && b);
  // An empty root directory becomes ".", the current one.
  EXPECT_EQ(a->root_dir, ".");
  EXPECT_EQ(b->default_sock, "/tmp/sock");
  // A null socket is stored as an empty string, so the field can be read without a null check.
  mox_janet_vm_set_context(b, nullptr, 3, 4, "named");
  EXPECT_EQ(b->ctl_sock, "");
  EXPECT_EQ(b->vm_name, "named");
  char *o, *e, *v;
  ASSERT_EQ(mox_janet_vm_eval(a, "(def x 1)", 9, "", 0, &o, &e, &v), 0);
  free(o), free(e), free(v);
  mox_janet_vm_destroy(a);
  // The other VM keeps the runtime alive, and its definitions are its own.
  EXPECT_NE(mox_janet_vm_eval(b, "x", 1, "", 0, &o, &e, &v), 0);
  EXPECT_NE(take_or_null(e).find("unknown symbol x"), std::string::npos);
  // The error text was already freed by take_or_null, so only the other two remain.
  free(o), free(v);
  mox_janet_vm_destroy(b);
  // A new runtime starts for the next VM.
  mox_janet_vm* c = mox_janet_vm_create(nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(mox_janet_vm_eval(c, "(+ 1 1)", 7, "", 0, &o, &e, &v), 0);
  EXPECT_EQ(take_or_null(v), "2");
  free(o), free(e);
  mox_janet_vm_destroy(c);
  // Destroying null must be accepted and do nothing.
  mox_janet_vm_destroy(nullptr);
}

}  // namespace
