/*
 * Runs Janet code for a host program through a C interface: it creates VMs, evaluates source in
 * them, calls the hooks that source defined and hands back the captured output as malloc'd text.
 * VMs on one thread share that thread's Janet runtime, which starts with the first and ends with
 * the last. Each VM stacks its environments by prototype, main_env over mox_env over core_env. An
 * operation makes its VM active, opens a Capture, runs the code in a fiber, clears a pending
 * interrupt and then copies the results out. Interrupts and the panel list have their own locks,
 * and the hook mask is atomic.
 */
#include "mox_native_core/mox_janet_vm.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_native_core/heap_pages.hpp"
#include "mox_native_core/janet_conn.hpp"
#include "mox_native_core/janet_ctl_natives.hpp"
#include "mox_native_core/janet_formatter_module.hpp"
#include "mox_native_core/janet_ipc_natives.hpp"
#include "mox_native_core/janet_natives_media.hpp"
#include "mox_native_core/janet_prelude_image.hpp"
#include "mox_native_core/mox_janet_texts.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"

namespace {

// Natives get no VM argument from Janet, so cfun_track_managed finds its VM here, and
// mox_janet_format uses it to tell whether it was called from inside an operation.
thread_local mox_janet_vm* g_mox_active_vm = nullptr;
// Live VMs of this thread; the thread's Janet runtime runs while it is above 0.
thread_local int g_mox_janet_tls_refs = 0;
// Output captures open on this thread, outermost first; a nested one puts the outer buffers back.
class Capture;
// cfun_os_exit flushes in this order, so what an outer operation printed before starting a nested
// one leaves the process first.
thread_local std::vector<Capture*> g_captures;

// Starting stack capacity handed to janet_fiber; Janet grows the stack when a call needs more.
constexpr int fiber_slots = 64;
constexpr const char* interrupted_text = "\n[mox-janet] execution interrupted\n";

struct Hook_bit {
  const char* name;
  int bit;
};
// compute_hook_mask walks this table: a script that defines functions named render and on-tick
// gets MOX_JANET_HOOK_RENDER | MOX_JANET_HOOK_ON_TICK.
constexpr Hook_bit hook_bits[] = {
    {"render", MOX_JANET_HOOK_RENDER},     {"on-exec", MOX_JANET_HOOK_ON_EXEC},
    {"on-plumb", MOX_JANET_HOOK_ON_PLUMB}, {"on-tick", MOX_JANET_HOOK_ON_TICK},
    {"on-reload", MOX_JANET_HOOK_ON_RELOAD},
};

Janet kw(const char* name) { return janet_ckeywordv(name); }

// Every operation makes its VM the active one and puts the previous one back, so that an
// operation started inside a native (the formatter) nests.
class Active_scope {
 public:
  explicit Active_scope(mox_janet_vm* vm) : prev_(g_mox_active_vm) { g_mox_active_vm = vm; }
  ~Active_scope() { g_mox_active_vm = prev_; }
  Active_scope(const Active_scope&) = delete;
  Active_scope& operator=(const Active_scope&) = delete;

 private:
  mox_janet_vm* prev_;
};

// The copy belongs to the caller, who releases it with free. One extra byte holds the terminator,
// so empty input gives "" and null means that malloc failed. Zero bytes inside the data are copied
// too, and a reader that uses strlen stops at the first one.
char* dup_bytes(const void* data, size_t len) {
  char* s = static_cast<char*>(malloc(len + 1));
  if (!s) return nullptr;
  if (len) memcpy(s, data, len);
  s[len] = '\0';
  return s;
}

void set_out(char** out, const void* data, size_t len) {
  if (out) *out = dup_bytes(data, len);
}

void set_out(char** out, std::string_view text) { set_out(out, text.data(), text.size()); }

// The entry points call this before checking their arguments, so that an early return leaves null
// pointers behind instead of whatever the caller's variables held.
void clear_outs(char** a, char** b, char** c) {
  for (char** p : {a, b, c})
    if (p) *p = nullptr;
}

// A binding's non-nil :value whatever its type, else the first element of a non-empty
// :ref array (a var), else nil. Prototypes of env are searched.
Janet lookup_env_fn(JanetTable* env, const char* name) {
  // This lookup follows prototypes, so a name missing from main_env is still found in mox_env or
  // core_env. The raw lookups below read the binding table alone.
  const Janet entry = janet_table_get(env, janet_csymbolv(name));
  if (!janet_checktype(entry, JANET_TABLE)) return janet_wrap_nil();
  JanetTable* binding = janet_unwrap_table(entry);
  const Janet value = janet_table_rawget(binding, kw("value"));
  if (!janet_checktype(value, JANET_NIL)) return value;
  const Janet ref = janet_table_rawget(binding, kw("ref"));
  if (janet_checktype(ref, JANET_ARRAY)) {
    JanetArray* a = janet_unwrap_array(ref);
    if (a->count > 0) return a->data[0];
  }
  return janet_wrap_nil();
}

JanetFunction* lookup_function(JanetTable* env, const char* name) {
  const Janet v = lookup_env_fn(env, name);
  return janet_checktype(v, JANET_FUNCTION) ? janet_unwrap_function(v) : nullptr;
}

// A name bound to something other than a function sets no bit, because lookup_function gives null
// for it.
int compute_hook_mask(JanetTable* env) {
  int mask = 0;
  for (const Hook_bit& h : hook_bits)
    if (lookup_function(env, h.name)) mask |= h.bit;
  return mask;
}

// max_arity counts optional parameters, so (fn [&opt s] ...) is handed the state while (fn [] ...)
// is called with nothing and does not fail on arity.
bool takes_arguments(const JanetFunction* f) {
  return (f->def->flags & JANET_FUNCDEF_FLAG_VARARG) || f->def->max_arity > 0;
}

// The state hooks receive: the states entry named by :__primary__, or nil.
Janet default_state(mox_janet_vm* vm) {
  // Two steps: if :__primary__ maps to :a, the state is whatever the same table holds under :a.
  const Janet primary = janet_table_get(vm->states_tbl, kw("__primary__"));
  if (janet_checktype(primary, JANET_NIL)) return janet_wrap_nil();
  return janet_table_get(vm->states_tbl, primary);
}

// janet_local_vm gives the runtime of the calling thread. It is stored under the lock because
// mox_janet_vm_interrupt reads jvm under the same lock, possibly from another thread.
void refresh_jvm(mox_janet_vm* vm) {
  std::lock_guard lock(vm->interrupt_lock);
  vm->jvm = janet_local_vm();
}

// With no fiber running, Janet keeps dynamic bindings in a table of the runtime that its
// collector does not mark: a collection frees it while the runtime still points at it. So no
// binding is ever set outside a fiber here: what Janet prints outside one (the parse and compile
// errors and stack traces of janet_dobytes, the trace of a failed hook) is printed from inside a
// fiber of its own instead, whose environment holds the capture's :out and :err.
thread_local JanetFunction* g_fiber_entry = nullptr;  // (fn [body] (body)), rooted per runtime
// Points at the caller's std::function, which stays alive because inside_fiber does not return
// before the fiber has stopped.
thread_local const std::function<void()>* g_fiber_body = nullptr;

// The slot is emptied before the body runs, so the body runs at most once, and a null slot
// afterwards tells inside_fiber that it was reached.
Janet cfun_fiber_body(int32_t, Janet*) {
  if (const auto* body = std::exchange(g_fiber_body, nullptr)) (*body)();
  return janet_wrap_nil();
}

// Goes together with janet_deinit, which frees the function: a pointer kept past that would dangle
// in the thread's next runtime. The next inside_fiber call at top level compiles it again.
void forget_fiber_entry() { g_fiber_entry = nullptr; }

// Runs body inside a fiber whose environment is env (at once when a fiber already runs).
void inside_fiber(JanetTable* env, const std::function<void()>& body);

// Output capture: :out and :err of the target environment (and of the running fiber, when one
// runs) point at fresh buffers. Janet reports parse and compile errors and stack traces through
// the :err binding, so they land here too (see inside_fiber).
class Capture {
 public:
  explicit Capture(JanetTable* env)
      : env_(env), out_(janet_buffer(256)), err_(janet_buffer(128)), nested_(!g_captures.empty()),
        in_fiber_(janet_current_fiber() != nullptr) {
    // Janet's collector does not see pointers held in C++ objects, and a script can rebind :out or
    // :err, so the buffers are rooted for as long as the Capture lives.
    janet_gcroot(janet_wrap_buffer(out_));
    janet_gcroot(janet_wrap_buffer(err_));
    if (in_fiber_) {
      prev_dyn_out_ = janet_dyn("out");
      prev_dyn_err_ = janet_dyn("err");
    }
    // Raw lookups, so that a value inherited from a prototype is not mistaken for env's own. A
    // missing key reads as nil, and putting nil back later removes the key again.
    prev_env_out_ = janet_table_rawget(env_, kw("out"));
    prev_env_err_ = janet_table_rawget(env_, kw("err"));
    // Once replaced in the tables, the old values may be reachable from nowhere else. Outside a
    // fiber the two dynamic ones are still nil, which is harmless to root, and the destructor
    // unroots the same four.
    for (Janet v : {prev_dyn_out_, prev_dyn_err_, prev_env_out_, prev_env_err_}) janet_gcroot(v);
    // Inside a running fiber (an operation started by a native) its bindings are what Janet's
    // printing reads; at top level the fibers started here read env.
    if (in_fiber_) {
      janet_setdyn("out", janet_wrap_buffer(out_));
      janet_setdyn("err", janet_wrap_buffer(err_));
    }
    janet_table_put(env_, kw("out"), janet_wrap_buffer(out_));
    janet_table_put(env_, kw("err"), janet_wrap_buffer(err_));
    g_captures.push_back(this);
  }
  ~Capture() {
    std::erase(g_captures, this);
    if (in_fiber_) {
      janet_setdyn("out", prev_dyn_out_);
      janet_setdyn("err", prev_dyn_err_);
    }
    // An outermost Capture leaves its buffers in env; the table itself then keeps them alive after
    // the roots below are dropped.
    if (nested_) {
      janet_table_put(env_, kw("out"), prev_env_out_);
      janet_table_put(env_, kw("err"), prev_env_err_);
    }
    for (Janet v : {prev_dyn_out_, prev_dyn_err_, prev_env_out_, prev_env_err_}) janet_gcunroot(v);
    janet_gcunroot(janet_wrap_buffer(out_));
    janet_gcunroot(janet_wrap_buffer(err_));
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  JanetTable* env() const { return env_; }
  JanetBuffer* out() const { return out_; }
  JanetBuffer* err() const { return err_; }
  // Hands what was captured so far to the process's own streams (the process is about to end).
  void flush_to_process() {
    std::fwrite(out_->data, 1, size_t(out_->count), stdout);
    std::fwrite(err_->data, 1, size_t(err_->count), stderr);
    // Emptied so that text already written cannot go out a second time through a later flush or
    // finish.
    out_->count = err_->count = 0;
  }
  void error_text(const char* text) { janet_buffer_push_cstring(err_, text); }

  // The captured texts, and the value printed unless the operation failed or gave nil.
  void finish(int rc, Janet value, char** out_stdout, char** out_stderr, char** out_value) const {
    set_out(out_stdout, out_->data, size_t(out_->count));
    set_out(out_stderr, err_->data, size_t(err_->count));
    if (!out_value) return;
    // An interrupted operation (rc -2) therefore gives an empty value text even when its code had
    // produced a value.
    if (rc != 0 || janet_checktype(value, JANET_NIL)) {
      set_out(out_value, "");
      return;
    }
    // Given no buffer, janet_pretty makes a new one. It prints nested data to a depth of 4 and in
    // source form, so a string value comes back with its quotes.
    JanetBuffer* b = janet_pretty(nullptr, 4, 0, value);
    set_out(out_value, b->data, size_t(b->count));
  }

 private:
  JanetTable* env_;
  JanetBuffer* out_;
  JanetBuffer* err_;
  bool nested_;
  bool in_fiber_;
  Janet prev_dyn_out_ = janet_wrap_nil(), prev_dyn_err_ = janet_wrap_nil();
  Janet prev_env_out_, prev_env_err_;
};

// Keeps one value alive while Janet code runs.
class Root {
 public:
  explicit Root(Janet v) : v_(v) { janet_gcroot(v_); }
  ~Root() { janet_gcunroot(v_); }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

 private:
  Janet v_;
};

// Runs f with the arguments in a fresh fiber whose environment is env. The signal, or -1
// when the fiber cannot be made (the arguments do not fit the function's arity).
int run_fiber(JanetFunction* f, int32_t argc, const Janet* argv, JanetTable* env, Janet* out,
              JanetFiber** fiber_out) {
  JanetFiber* fiber = janet_fiber(f, fiber_slots, argc, argv);
  if (fiber_out) *fiber_out = fiber;
  if (!fiber) return -1;
  // Set before the fiber starts, since (dyn :out) and the other dynamic lookups inside it read
  // this table.
  fiber->env = env;
  // After a normal return *out is the function's result; after an error signal it is the error
  // value, which report_failure prints.
  return int(janet_continue(fiber, janet_wrap_nil(), out));
}

// JANET_SIGNAL_EVENT means the fiber suspended itself to wait on the event loop. That is no
// failure to report, but the function has not returned yet either, so a caller that needs its
// result must test for JANET_SIGNAL_OK, as mox_janet_format does.
bool finished(int signal) { return signal == JANET_SIGNAL_OK || signal == JANET_SIGNAL_EVENT; }

void inside_fiber(JanetTable* env, const std::function<void()>& body) {
  if (janet_current_fiber()) {
    body();
    return;
  }
  if (!g_fiber_entry) {
    Janet made = janet_wrap_nil();
    // Compiled on first use in a runtime and rooted below, since nothing else refers to the
    // function between calls. If compiling fails, the body still runs, just without a fiber around
    // it.
    if (janet_dostring(janet_core_env(nullptr), "(fn [body] (body))", "<mox-fiber>", &made) != 0 ||
        !janet_checktype(made, JANET_FUNCTION)) {
      body();
      return;
    }
    g_fiber_entry = janet_unwrap_function(made);
    janet_gcroot(made);
  }
  // A Janet cfunction carries no captured state, so the body travels through this thread-local
  // slot instead of an argument.
  g_fiber_body = &body;
  const Janet entry_arg = janet_wrap_cfunction(reinterpret_cast<void*>(cfun_fiber_body));
  Janet ignored = janet_wrap_nil();
  (void)run_fiber(g_fiber_entry, 1, &entry_arg, env, &ignored, nullptr);
  if (const auto* left = std::exchange(g_fiber_body, nullptr)) (*left)();  // the fiber never ran it
}

// janet_dobytes, its error reports captured. At top level it would also have run the event loop
// for the fibers the code started; nested in a fiber it does not, so that is done here.
int do_bytes(JanetTable* env, const char* code, size_t len, const char* name, Janet* out) {
  // Has to be read before inside_fiber, because inside the body a fiber is running in either case.
  const bool top = janet_current_fiber() == nullptr;
  int rc = 0;
  inside_fiber(env, [&] {
    rc = janet_dobytes(env, reinterpret_cast<const uint8_t*>(code), int32_t(len), name, out);
  });
  if (top) {
    Root keep(out ? *out : janet_wrap_nil());  // the fibers the loop runs may collect
    janet_loop();
  }
  return rc;
}

void report_failure(Capture& cap, const char* name, int signal, JanetFiber* fiber, Janet err) {
  // With an arity mismatch no fiber was made and there is no stack to trace, so the line is
  // written straight into the buffer, for example "error: arity mismatch calling render".
  if (signal < 0) {
    janet_buffer_push_cstring(cap.err(), "error: arity mismatch calling ");
    janet_buffer_push_cstring(cap.err(), name);
    janet_buffer_push_cstring(cap.err(), "\n");
    return;
  }
  inside_fiber(cap.env(), [&] { janet_stacktrace(fiber, err); });
}

// 1 when name is not bound to a function; 0 when it ran (its result in *value); -1 after
// its failure was reported. The default state is passed when the function takes any
// argument.
int invoke_state_fn_if_defined(mox_janet_vm* vm, Capture& cap, const char* name, Janet* value) {
  JanetFunction* f = lookup_function(vm->main_env, name);
  if (!f) return 1;
  const Janet state = default_state(vm);
  Janet out = janet_wrap_nil();
  JanetFiber* fiber = nullptr;
  const int sig = run_fiber(f, takes_arguments(f) ? 1 : 0, &state, vm->main_env, &out, &fiber);
  // *value is written on success alone, so a caller that passes in an earlier result keeps it when
  // the hook is missing or fails.
  if (finished(sig)) {
    *value = out;
    return 0;
  }
  report_failure(cap, name, sig, fiber, out);
  return -1;
}

// Ends a pending interrupt. The operation's code becomes -2 only if it had succeeded.
int clear_interrupt(mox_janet_vm* vm, int rc, Capture& cap) {
  bool handled = false;
  {
    std::lock_guard lock(vm->interrupt_lock);
    // Janet counts interrupt requests, so each janet_interpreter_interrupt needs one matching
    // handled call. Changing the flag and the count under the same lock keeps them paired when
    // another thread asks at that moment.
    if (vm->interrupted && vm->jvm) {
      janet_interpreter_interrupt_handled(vm->jvm);
      vm->interrupted = 0;
      handled = true;
    }
  }
  if (!handled) return rc;
  // Callers run this before they copy the buffers out, so the notice reaches the captured error
  // text. An rc of 0 becomes -2, while a -1 stays -1.
  cap.error_text(interrupted_text);
  return rc == 0 ? -2 : rc;
}

// The panel list as it stood before a transactional evaluation, kept so that a failed one can put
// it back.
struct Managed_copy {
  int count = 0;
  int32_t ids[MOX_JANET_MAX_MANAGED];
  char titles[MOX_JANET_MAX_MANAGED][MOX_JANET_TITLE_BYTES];
};

void take_managed(mox_janet_vm* vm, Managed_copy& copy) {
  std::lock_guard lock(vm->managed_lock);
  copy.count = vm->managed_count;
  memcpy(copy.ids, vm->managed_ids, sizeof copy.ids);
  memcpy(copy.titles, vm->managed_titles, sizeof copy.titles);
  // Resetting the count is enough to empty the list, as entries at or past it are not read. Copy
  // and reset share one lock, so another thread sees the full list or the empty one.
  vm->managed_count = 0;
}

// Replaces the whole list, which also drops panels that the failed code registered before it
// stopped.
void restore_managed(mox_janet_vm* vm, const Managed_copy& copy) {
  std::lock_guard lock(vm->managed_lock);
  vm->managed_count = copy.count;
  memcpy(vm->managed_ids, copy.ids, sizeof copy.ids);
  memcpy(vm->managed_titles, copy.titles, sizeof copy.titles);
}

void merge_into_main(mox_janet_vm* vm, JanetTable* fresh) {
  const Janet out_key = kw("out"), err_key = kw("err");
  // Walks the table's own slots, so nothing inherited from its prototype is copied. A nil key
  // marks an empty or removed slot. :out and :err are left out because mox_janet_vm_eval sets them
  // in main_env itself.
  for (int32_t i = 0; i < fresh->capacity; ++i) {
    const JanetKV& kv = fresh->data[i];
    if (janet_checktype(kv.key, JANET_NIL)) continue;
    if (janet_equals(kv.key, out_key) || janet_equals(kv.key, err_key)) continue;
    janet_table_put(vm->main_env, kv.key, kv.value);
  }
}

void store_title(char (&slot)[MOX_JANET_TITLE_BYTES], std::string_view title) {
  // The view is not zero-terminated, hence the explicit precision. Longer titles are cut to leave
  // room for the terminator: one of exactly MOX_JANET_TITLE_BYTES bytes loses its last byte.
  snprintf(slot, sizeof slot, "%.*s", int(std::min<size_t>(title.size(), sizeof slot - 1)),
           title.data());
}

// (mox/track-managed id &opt title)
Janet cfun_track_managed(int32_t argc, Janet* argv) {
  // Arguments are checked and read before the lock is taken. A Janet error leaves by longjmp,
  // which skips C++ destructors, so raising one while the guard is held would leave managed_lock
  // locked.
  janet_arity(argc, 1, 2);
  const int32_t id = janet_getinteger(argv, 0);
  std::string_view title;
  if (argc > 1 && !janet_checktype(argv[1], JANET_NIL)) {
    const JanetByteView b = janet_getbytes(argv, 1);
    title = std::string_view(reinterpret_cast<const char*>(b.bytes), size_t(b.len));
  }
  mox_janet_vm* vm = g_mox_active_vm;
  if (vm && id > 0) {
    std::lock_guard lock(vm->managed_lock);
    int at = -1;
    for (int i = 0; i < vm->managed_count; ++i)
      if (vm->managed_ids[i] == id) at = i;
    if (at >= 0) {
      if (!title.empty()) store_title(vm->managed_titles[at], title);
    } else if (vm->managed_count < MOX_JANET_MAX_MANAGED) {
      vm->managed_ids[vm->managed_count] = id;
      store_title(vm->managed_titles[vm->managed_count], title);
      ++vm->managed_count;
    }
  }
  // The id comes back even when nothing was registered: with no active VM, an id of 0 or less, or
  // a full list.
  return janet_wrap_number(id);
}

// The runtime's own os/exit, which ends the process at once.
thread_local JanetCFunction g_core_os_exit = nullptr;

// os/exit ends the process before any capture is handed back: what the script printed up to it
// goes out first, so that nothing it wrote is lost.
Janet cfun_os_exit(int32_t argc, Janet* argv) {
  for (Capture* c : g_captures) c->flush_to_process();
  std::fflush(stdout);
  std::fflush(stderr);
  if (!g_core_os_exit) janet_panic("os/exit is not available");
  return g_core_os_exit(argc, argv);
}

void wrap_os_exit(JanetTable* core_env, JanetTable* mox_env) {
  Janet original = janet_wrap_nil();
  // When the core environment has no such cfunction, nothing is defined. Otherwise the wrapper
  // goes into mox_env, where it shadows the core binding for code running in main_env without
  // changing core_env.
  if (janet_resolve(core_env, janet_csymbol("os/exit"), &original) != JANET_BINDING_DEF ||
      !janet_checktype(original, JANET_CFUNCTION))
    return;
  g_core_os_exit = janet_unwrap_cfunction(original);
  janet_def(mox_env, "os/exit", janet_wrap_cfunction(reinterpret_cast<void*>(cfun_os_exit)),
            "(os/exit &opt x force)\n\nExit from janet with an exit code equal to x, after writing out what "
            "was printed so far.");
}

// The natives every VM gets, registered under the prefix "mox".
const JanetReg mox_natives[] = {
    {"mox/track-managed", cfun_track_managed,
     "(mox/track-managed id &opt title)\n\n"
     "Register the panel `id` as managed by this VM, so that the workspace offers the "
     "panel's tag words, plumbs and close events to it. At most 32 panels are kept; "
     "a repeated id only takes a non-empty new title. Returns the id."},
    {nullptr, nullptr, nullptr},
};

// Arguments are positional: token, source, rule, action, origin title, origin id, then the
// captures joined by tabs. Missing or null ones read as empty text, so a short argv is fine.
Janet plumb_context(int argc, const char* const* argv) {
  auto arg = [&](int i) -> std::string_view {
    return i < argc && argv[i] ? std::string_view(argv[i]) : std::string_view();
  };
  auto str = [](std::string_view s) {
    return janet_wrap_string(janet_string(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())));
  };
  JanetTable* ctx = janet_table(8);
  const std::string_view source = arg(1);
  janet_table_put(ctx, kw("token"), str(arg(0)));
  // A source of "tag" gives :source :tag and :from-tag true; an empty one gives :body and false.
  janet_table_put(ctx, kw("source"),
                  source.empty() ? kw("body")
                                 : janet_wrap_keyword(janet_keyword(
                                       reinterpret_cast<const uint8_t*>(source.data()), int32_t(source.size()))));
  janet_table_put(ctx, kw("from-tag"), janet_wrap_boolean(source == "tag"));
  janet_table_put(ctx, kw("rule"), str(arg(2)));
  janet_table_put(ctx, kw("action"), str(arg(3)));
  janet_table_put(ctx, kw("origin-title"), str(arg(4)));
  long long origin = 0;
  const std::string_view id_text = arg(5);
  // Text that does not start with a number, or one too large for long long, gives 0, while "12"
  // gives 12.
  if (std::from_chars(id_text.data(), id_text.data() + id_text.size(), origin).ec != std::errc())
    origin = 0;
  janet_table_put(ctx, kw("origin-id"), janet_wrap_number(double(origin)));
  JanetArray* captures = janet_array(4);
  std::string_view rest = arg(6);
  // "a\tb" gives two captures. "a\tb\t" gives three, "a", "b" and "": after the last tab rest is
  // empty and the loop would end, so the trailing empty capture is added by hand. An empty
  // argument gives none.
  while (!rest.empty()) {
    const size_t tab = rest.find('\t');
    janet_array_push(captures, str(rest.substr(0, tab)));
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
    if (rest.empty()) janet_array_push(captures, str(""));
  }
  janet_table_put(ctx, kw("captures"), janet_wrap_array(captures));
  return janet_wrap_table(ctx);
}

// janet_marshal raises on values it cannot write (a cycle, an abstract value without a
// marshaller); the error comes back instead of unwinding the caller.
int marshal_protected(Janet value, JanetBuffer* buf, Janet* err) {
  // janet_try saves the runtime's current jump target, and janet_restore has to run on both paths
  // to put it back. After a failure buf may hold part of an image, which the caller must not use.
  JanetTryState state;
  if (janet_try(&state) == JANET_SIGNAL_OK) {
    janet_marshal(buf, value, nullptr, JANET_MARSHAL_NO_CYCLES);
    janet_restore(&state);
    return 0;
  }
  *err = state.payload;
  janet_restore(&state);
  return -1;
}

}  // namespace

mox_janet_vm* mox_janet_active_vm() { return g_mox_active_vm; }

extern "C" {

const char* mox_janet_version(void) { return JANET_VERSION; }

mox_janet_vm* mox_janet_vm_create(const char* default_sock, const char* root_dir) {
  // Done for the thread's first VM, before janet_init begins to allocate. The result is ignored,
  // so creation goes on either way.
  if (g_mox_janet_tls_refs == 0)
    (void)Mox_native_core::Heap_pages::prepare_main_heap(Mox_native_core::Heap_pages::janet_runtime_bytes);
  if (g_mox_janet_tls_refs == 0 && janet_init() != 0) return nullptr;
  ++g_mox_janet_tls_refs;
  mox_janet_vm* vm = nullptr;
  try {
    vm = new mox_janet_vm;
    vm->default_sock = default_sock ? default_sock : "";
    vm->root_dir = root_dir && *root_dir ? root_dir : ".";
  } catch (const std::bad_alloc&) {
    delete vm;
    // Takes back the count raised above. If this would have been the thread's sole VM, the runtime
    // ends too, after the pointers into it are forgotten.
    if (--g_mox_janet_tls_refs <= 0) {
      g_mox_janet_tls_refs = 0;
      forget_fiber_entry();
      Janet_formatter_module::runtime_ended();
      janet_deinit();
    }
    return nullptr;
  }
  vm->core_env = janet_core_env(nullptr);
  vm->jvm = janet_local_vm();

  vm->states_tbl = janet_table(16);
  janet_gcroot(janet_wrap_table(vm->states_tbl));
  // Natives are registered in this layer rather than in the core table, and names not found here
  // fall through to core_env.
  vm->mox_env = janet_table(64);
  vm->mox_env->proto = vm->core_env;
  janet_gcroot(janet_wrap_table(vm->mox_env));
  janet_cfuns(vm->mox_env, "mox", mox_natives);
  janet_cfuns(vm->mox_env, "mox", Janet_ipc::natives);
  janet_cfuns(vm->mox_env, "mox", Janet_ctl_natives::natives);
  janet_cfuns(vm->mox_env, "mox", mox_canvas_natives);
  janet_cfuns(vm->mox_env, "mox", mox_scene_natives);
  janet_cfuns(vm->mox_env, "mox", mox_geometry_natives);
  janet_cfuns(vm->mox_env, "mox", mox_media_natives);
  wrap_os_exit(vm->core_env, vm->mox_env);
  janet_def(vm->mox_env, "__mox_states__", janet_wrap_table(vm->states_tbl),
            "Persistent MOX live-reload state store.");
  // Scripts define their names here, so redefining a mox or core name shadows it and leaves the
  // lower layers as they were.
  vm->main_env = janet_table(64);
  vm->main_env->proto = vm->mox_env;
  janet_gcroot(janet_wrap_table(vm->main_env));

  Janet_formatter_module::install(vm->core_env);

  // Cloned after the natives are registered and before the prelude is loaded, so base_env holds
  // the natives without the prelude's definitions.
  vm->base_env = janet_table_clone(vm->mox_env);
  janet_gcroot(janet_wrap_table(vm->base_env));
  // Janet code runs from here on, and the natives it may call look for their VM in
  // g_mox_active_vm.
  Active_scope active(vm);
  if (Mox_janet_prelude::load(vm->core_env, vm->base_env, vm->mox_env)) {
    // The one thing the prelude's text does besides defining: its loader joins the thread's.
    if (JanetFunction* install = lookup_function(vm->mox_env, "__mox_install_sys_loader")) {
      Janet ignored;
      run_fiber(install, 0, nullptr, vm->mox_env, &ignored, nullptr);
    }
    return vm;
  }
  // Reached when the ready-made prelude could not be loaded: the text is compiled straight into
  // mox_env instead.
  const std::string_view prelude = Mox_janet_texts::prelude_text();
  const int rc = janet_dobytes(vm->mox_env, reinterpret_cast<const uint8_t*>(prelude.data()),
                               int32_t(prelude.size()), "<mox-prelude>", nullptr);
  if (rc != 0) fprintf(stderr, "[mox-janet] fatal: <mox-prelude> failed to compile (rc=%d)\n", rc);
  return vm;
}

// Must run on the thread that created the VM, because the roots, the VM count and the runtime it
// gives up are all thread-local.
void mox_janet_vm_destroy(mox_janet_vm* vm) {
  if (!vm) return;
  {
    std::lock_guard lock(vm->interrupt_lock);
    // The runtime may go on serving other VMs of this thread, so a request still pending for this
    // one must not stop their code. With jvm then set to null, an interrupt call that gets the
    // lock later leaves the runtime alone.
    if (vm->interrupted && vm->jvm) {
      janet_interpreter_interrupt_handled(vm->jvm);
      vm->interrupted = 0;
    }
    vm->jvm = nullptr;
  }
  if (vm->states_tbl) {
    // Done while the table is still rooted, since it holds the cached connections that are to be
    // closed.
    for (const char* cached : {"__ipc_conn__", "__ctl_conn__"})
      Janet_conn::close_if_open(janet_table_get(vm->states_tbl, kw(cached)));
    janet_gcunroot(janet_wrap_table(vm->states_tbl));
    vm->states_tbl = nullptr;
  }
  janet_gcunroot(janet_wrap_table(vm->main_env));
  vm->main_env = nullptr;
  if (vm->base_env) janet_gcunroot(janet_wrap_table(vm->base_env));
  vm->base_env = nullptr;
  janet_gcunroot(janet_wrap_table(vm->mox_env));
  delete vm;
  if (g_mox_janet_tls_refs <= 1) {
    g_mox_janet_tls_refs = 0;
    forget_fiber_entry();
    Janet_formatter_module::runtime_ended();
    janet_deinit();
  } else {
    --g_mox_janet_tls_refs;
  }
}

// Returns 0 on success, -2 when interrupted, -1 for bad arguments or a failed hook, and otherwise
// janet_dobytes's error code. A transactional run evaluates into a new table over main_env and
// merges it on success, so code that fails leaves the old definitions in place; a plain run
// defines directly in main_env.
int mox_janet_vm_eval(mox_janet_vm* vm, const char* code, size_t code_len, const char* source,
                      int transactional, char** out_stdout, char** out_stderr, char** out_value) {
  clear_outs(out_stdout, out_stderr, out_value);
  if (!vm || !code || code_len > size_t(INT32_MAX)) return -1;
  Active_scope active(vm);
  refresh_jvm(vm);
  vm->rendered_during_op = 0;
  // Names such as "<janet>" are labels, not paths, so current_source keeps the last source that
  // was not one.
  if (source && *source && source[0] != '<') vm->current_source = source;
  const char* name = source && *source ? source : "<janet>";

  Managed_copy managed;
  // The code starts with an empty panel list and registers its panels again; after a successful
  // run, those it did not register are gone.
  if (transactional) take_managed(vm, managed);

  const Janet saved_titles = janet_table_get(vm->states_tbl, kw("__opened_titles__"));
  // The next lines take the old value out of states_tbl, so it needs a root of its own until it is
  // either put back or dropped.
  Root keep_titles(saved_titles);
  janet_table_put(vm->states_tbl, kw("__in_tick__"), janet_wrap_false());
  janet_table_put(vm->states_tbl, kw("__opened_titles__"), janet_wrap_nil());

  JanetTable* target = vm->main_env;
  if (transactional) {
    target = janet_table(32);
    target->proto = vm->main_env;
  }
  Root keep_target(janet_wrap_table(target));
  Capture cap(target);
  janet_table_put(target, kw("current-file"), janet_cstringv(name));

  if (transactional) {
    if (JanetFunction* clear = lookup_function(vm->mox_env, "__mox_clear_module_cache")) {
      Janet ignored;
      run_fiber(clear, 0, nullptr, vm->mox_env, &ignored, nullptr);
    }
  }

  Janet value = janet_wrap_nil();
  int rc = do_bytes(target, code, code_len, name, &value);
  if (rc != 0) {
    // The new definitions vanish with target, which is not merged. The panel list and the opened
    // titles live outside it, so they are put back by hand.
    if (transactional) {
      restore_managed(vm, managed);
      janet_table_put(vm->states_tbl, kw("__opened_titles__"), saved_titles);
    }
  } else {
    if (transactional) {
      merge_into_main(vm, target);
      // The Capture set its buffers in target, but the hooks below run with main_env as their
      // environment, so their output has to be pointed at the same buffers.
      janet_table_put(vm->main_env, kw("out"), janet_wrap_buffer(cap.out()));
      janet_table_put(vm->main_env, kw("err"), janet_wrap_buffer(cap.err()));
    }
    // Computed after the merge so that it covers the new definitions. Relaxed order is enough
    // because the mask stands alone and no other data is published through it.
    vm->hook_mask.store(uint32_t(compute_hook_mask(vm->main_env)), std::memory_order_relaxed);
    if (transactional) {
      Root keep_value(value);
      // A missing hook returns 1 and counts as success. A failing one turns the result into -1,
      // but the merged definitions stay.
      if (invoke_state_fn_if_defined(vm, cap, "on-reload", &value) < 0) rc = -1;
      if (rc == 0 && !vm->rendered_during_op) {
        Root keep_reload_value(value);
        if (invoke_state_fn_if_defined(vm, cap, "render", &value) < 0) rc = -1;
      }
    }
  }
  // Called after failures as well, so that a pending request does not stop the VM's next
  // operation.
  rc = clear_interrupt(vm, rc, cap);
  cap.finish(rc, value, out_stdout, out_stderr, out_value);
  return rc;
}

// Returns 1 when the hook is not defined, 0 on success, -1 for bad arguments or a failure and -2
// when interrupted.
int mox_janet_vm_call_hook(mox_janet_vm* vm, const char* name, int pass_default_state, int argc,
                           const char* const* argv, char** out_stdout, char** out_stderr,
                           char** out_value) {
  clear_outs(out_stdout, out_stderr, out_value);
  if (!vm || !name) return -1;
  if (argc < 0 || !argv) argc = 0;
  const bool is_exec = strcmp(name, "on-exec") == 0;
  // An on-exec whose first argument starts with "@ui:" goes to the dispatcher in mox_env, even
  // when the script has no on-exec of its own.
  const bool ui = is_exec && argc >= 1 && argv[0] && strncmp(argv[0], "@ui:", 4) == 0;
  JanetFunction* callee = ui ? lookup_function(vm->mox_env, "__mox_ui_dispatch_exec")
                             : lookup_function(vm->main_env, name);
  // Here the texts are set to "" rather than left null, so a caller can read them as after a hook
  // that printed nothing.
  if (!callee) {
    set_out(out_stdout, "");
    set_out(out_stderr, "");
    set_out(out_value, "");
    return 1;
  }

  Active_scope active(vm);
  refresh_jvm(vm);
  vm->rendered_during_op = 0;
  const bool is_render = strcmp(name, "render") == 0;
  janet_table_put(vm->states_tbl, kw("__in_tick__"), janet_wrap_boolean(strcmp(name, "on-tick") == 0));
  if (strcmp(name, "on-plumb") == 0)
    janet_table_put(vm->states_tbl, kw("__plumb_ctx__"), plumb_context(argc, argv));

  Capture cap(vm->main_env);
  Janet args[MOX_JANET_MAX_HOOK_ARGS];
  int32_t n = 0;
  // The state is passed when the caller asks for it and gives no arguments; otherwise the strings
  // are.
  if (!pass_default_state || argc > 0) {
    n = std::min(argc, MOX_JANET_MAX_HOOK_ARGS);
    // Surplus strings are dropped instead of failing on arity: three arguments to (fn [a] ...)
    // pass one. Too few for the required parameters still end in the arity error.
    if (!(callee->def->flags & JANET_FUNCDEF_FLAG_VARARG)) n = std::min(n, callee->def->max_arity);
    for (int32_t i = 0; i < n; ++i) args[i] = janet_cstringv(argv[i] ? argv[i] : "");
  } else if (takes_arguments(callee)) {
    args[0] = default_state(vm);
    n = 1;
  }

  Janet value = janet_wrap_nil();
  JanetFiber* fiber = nullptr;
  const int sig = run_fiber(callee, n, args, vm->main_env, &value, &fiber);
  int rc = 0;
  if (!finished(sig)) {
    report_failure(cap, name, sig, fiber, value);
    rc = -1;
  } else if (!is_render && (ui || !vm->rendered_during_op)) {
    // After a hook other than render, render runs unless the operation already rendered; after a
    // "@ui:" dispatch it runs regardless. Its result is ignored, so out_value still shows the
    // hook's own.
    Root keep_value(value);
    Janet ignored = janet_wrap_nil();
    if (invoke_state_fn_if_defined(vm, cap, "render", &ignored) < 0) rc = -1;
  }
  rc = clear_interrupt(vm, rc, cap);
  cap.finish(rc, value, out_stdout, out_stderr, out_value);
  janet_table_put(vm->states_tbl, kw("__in_tick__"), janet_wrap_false());
  return rc;
}

// Runs code directly in main_env, so definitions made before an error stay. The result comes back
// as marshalled bytes instead of printed text, and a value that cannot be marshalled gives 1 with
// the reason in out_stderr.
int mox_janet_vm_eval_marshal(mox_janet_vm* vm, const char* code, size_t code_len,
                              uint8_t** out_bytes, size_t* out_len, char** out_stderr) {
  if (out_bytes) *out_bytes = nullptr;
  if (out_len) *out_len = 0;
  if (out_stderr) *out_stderr = nullptr;
  if (!vm || !code || code_len > size_t(INT32_MAX)) return -1;
  Active_scope active(vm);
  refresh_jvm(vm);
  Capture cap(vm->main_env);
  Janet value = janet_wrap_nil();
  int rc = do_bytes(vm->main_env, code, code_len, "<vm-call>", &value);
  rc = clear_interrupt(vm, rc, cap);
  // Tested after clear_interrupt, so an interrupted run (-2) returns no bytes even if its code had
  // finished.
  if (rc == 0) {
    vm->hook_mask.store(uint32_t(compute_hook_mask(vm->main_env)), std::memory_order_relaxed);
    JanetBuffer* image = janet_buffer(64);
    Root keep_image(janet_wrap_buffer(image));
    Janet err = janet_wrap_nil();
    if (marshal_protected(value, image, &err) != 0) {
      janet_buffer_push_cstring(cap.err(), "error: ");
      janet_to_string_b(cap.err(), err);
      janet_buffer_push_cstring(cap.err(), "\n");
      rc = 1;
    } else if (image->count > 0 && out_bytes) {
      *out_bytes = static_cast<uint8_t*>(malloc(size_t(image->count)));
      if (*out_bytes) {
        memcpy(*out_bytes, image->data, size_t(image->count));
        if (out_len) *out_len = size_t(image->count);
      }
    }
  }
  set_out(out_stderr, cap.err()->data, size_t(cap.err()->count));
  return rc;
}

int mox_janet_vm_hook_mask(const mox_janet_vm* vm) {
  return vm ? int(vm->hook_mask.load(std::memory_order_relaxed)) : 0;
}

void mox_janet_vm_interrupt(mox_janet_vm* vm) {
  if (!vm) return;
  std::lock_guard lock(vm->interrupt_lock);
  // A second request made before the first is handled does nothing, which keeps one interrupt for
  // each handled call. A null jvm means the VM is being destroyed.
  if (vm->jvm && !vm->interrupted) {
    vm->interrupted = 1;
    janet_interpreter_interrupt(vm->jvm);
  }
}

void mox_janet_vm_set_context(mox_janet_vm* vm, const char* ctl_sock, int32_t vm_id,
                              int32_t domain_id, const char* vm_name) {
  if (!vm) return;
  try {
    vm->ctl_sock = ctl_sock ? ctl_sock : "";
    vm->vm_name = vm_name ? vm_name : "";
  } catch (const std::bad_alloc&) {
  }
  vm->vm_id = vm_id;
  vm->domain_id = domain_id;
}

int mox_janet_vm_managed_count(mox_janet_vm* vm) {
  if (!vm) return 0;
  std::lock_guard lock(vm->managed_lock);
  return vm->managed_count;
}

int32_t mox_janet_vm_managed_id(mox_janet_vm* vm, int idx) {
  if (!vm || idx < 0) return 0;
  std::lock_guard lock(vm->managed_lock);
  // 0 cannot be mistaken for a panel, since cfun_track_managed registers ids above 0.
  return idx < vm->managed_count ? vm->managed_ids[idx] : 0;
}

const char* mox_janet_vm_managed_title(mox_janet_vm* vm, int idx) {
  if (!vm || idx < 0) return "";
  std::lock_guard lock(vm->managed_lock);
  return idx < vm->managed_count ? vm->managed_titles[idx] : "";
}

// Copies ids and titles under one lock, so that they belong together; reading entry by entry, the
// list could change between calls. Returns how many were copied, at most max, and either output
// may be null.
int mox_janet_vm_snapshot_managed(mox_janet_vm* vm, int32_t* ids_out,
                                  char (*titles_out)[MOX_JANET_TITLE_BYTES], int max) {
  if (!vm || max <= 0) return 0;
  std::lock_guard lock(vm->managed_lock);
  const int n = std::min(vm->managed_count, max);
  if (ids_out) memcpy(ids_out, vm->managed_ids, sizeof(int32_t) * size_t(n));
  if (titles_out) memcpy(titles_out, vm->managed_titles, size_t(MOX_JANET_TITLE_BYTES) * size_t(n));
  return n;
}

int mox_janet_format(const char* src, size_t len, int trailing_newline, char** out_formatted,
                     char** out_err) {
  if (out_formatted) *out_formatted = nullptr;
  if (out_err) *out_err = nullptr;
  if (!src || len == 0) {
    set_out(out_formatted, "");
    return 0;
  }
  if (len > size_t(INT32_MAX)) {
    set_out(out_err, "format error");
    return -1;
  }
  mox_janet_vm* vm = g_mox_active_vm;
  // Inside a running operation its VM is reused; elsewhere one is created for this call and
  // destroyed at the end.
  const bool temporary = vm == nullptr;
  if (temporary && !(vm = mox_janet_vm_create("", "."))) {
    set_out(out_err, "failed to initialize Janet VM");
    return -1;
  }
  int rc = 0;
  if (JanetFunction* fmt = lookup_function(vm->mox_env, "mox/format")) {
    Active_scope active(vm);
    // Keeps anything the formatter prints out of the surrounding operation's output; the text
    // captured here is dropped.
    Capture cap(vm->main_env);
    const Janet args[2] = {
        janet_wrap_string(janet_string(reinterpret_cast<const uint8_t*>(src), int32_t(len))),
        janet_wrap_boolean(trailing_newline)};
    Janet result = janet_wrap_nil();
    JanetFiber* fiber = nullptr;
    const int sig = run_fiber(fmt, 2, args, vm->main_env, &result, &fiber);
    if (sig != JANET_SIGNAL_OK) {
      if (sig < 0) {
        set_out(out_err, "format error");
      } else {
        const JanetString s = janet_to_string(result);
        set_out(out_err, s, size_t(janet_string_length(s)));
      }
      rc = -1;
    } else if (janet_checktype(result, JANET_STRING)) {
      const JanetString s = janet_unwrap_string(result);
      set_out(out_formatted, s, size_t(janet_string_length(s)));
    } else if (janet_checktype(result, JANET_BUFFER)) {
      const JanetBuffer* b = janet_unwrap_buffer(result);
      set_out(out_formatted, b->data, size_t(b->count));
    }
  } else {
    set_out(out_err, "spork/fmt not available");
    rc = -1;
  }
  // The results are malloc'd copies by now, and cap and active ended with the block above, so
  // nothing here still points into the VM.
  if (temporary) mox_janet_vm_destroy(vm);
  return rc;
}

}  // extern "C"
