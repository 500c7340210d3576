#include "mox_native_core/janet_formatter_module.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "mox_native_core/janet_image_dict.hpp"
#include "mox_native_core/mox_janet_texts.hpp"

namespace Janet_formatter_module {

namespace {

constexpr std::string_view module_name = "spork/fmt";

// The entry installed in this thread's module/cache that still waits for its definitions; kept
// rooted while it waits, since the cache is a table any code may change.
thread_local JanetTable* g_waiting = nullptr;

Janet kw(const char* name) { return janet_ckeywordv(name); }

bool has_function(JanetTable* module, const char* name) {
  const Janet b = janet_table_rawget(module, janet_csymbolv(name));
  return janet_checktype(b, JANET_TABLE) &&
         janet_checktype(janet_table_rawget(janet_unwrap_table(b), kw("value")), JANET_FUNCTION);
}

// Copies the definitions of the built-in image into module; false when there is no image or it
// does not load (an image of another Janet).
bool load_image_into(JanetTable* module, JanetTable* core_env) {
  const std::string_view image = Mox_janet_texts::spork_fmt_image();
  if (image.empty() || image.size() > size_t(INT32_MAX)) return false;
  JanetTable* dict = Janet_image_dict::core(core_env);
  const Janet keep_dict = janet_wrap_table(dict);
  janet_gcroot(keep_dict);
  JanetTryState state;
  // Nothing set before the jump back may be read after it: the value exists only on the way
  // that did not raise.
  if (janet_try(&state) != JANET_SIGNAL_OK) {
    janet_restore(&state);
    janet_gcunroot(keep_dict);
    return false;
  }
  const Janet loaded = janet_unmarshal(reinterpret_cast<const uint8_t*>(image.data()), image.size(), 0, dict, nullptr);
  janet_restore(&state);
  janet_gcunroot(keep_dict);
  if (!janet_checktype(loaded, JANET_TABLE)) return false;
  JanetTable* defs = janet_unwrap_table(loaded);
  if (!has_function(defs, "format") || !has_function(defs, "format-file")) return false;
  for (int32_t i = 0; i < defs->capacity; ++i) {
    const JanetKV& kv = defs->data[i];
    if (!janet_checktype(kv.key, JANET_NIL)) janet_table_put(module, kv.key, kv.value);
  }
  return true;
}

void compile_text_into(JanetTable* module) {
  const std::string_view text = Mox_janet_texts::spork_fmt_text();
  const int rc = janet_dobytes(module, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()),
                               "spork/fmt.janet", nullptr);
  if (rc != 0) fputs("[mox-janet] fatal: spork/fmt.janet failed to compile\n", stderr);
}

void fill(JanetTable* module) {
  if (!load_image_into(module, module->proto)) compile_text_into(module);
}

void load_waiting() {
  JanetTable* module = g_waiting;
  if (!module) return;
  g_waiting = nullptr;
  fill(module);
  janet_gcunroot(janet_wrap_table(module));
}

Janet cfun_load_if_formatter(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  if (janet_checktypes(argv[0], JANET_TFLAG_BYTES)) {
    const JanetByteView name = janet_getbytes(argv, 0);
    if (std::string_view(reinterpret_cast<const char*>(name.bytes), size_t(name.len)) == module_name)
      load_waiting();
  }
  return janet_wrap_nil();
}

// The first entry of module/paths, which module/find calls with every name it looks for: it finds
// nothing itself, but the cached formatter that module/find reaches next has its definitions by
// then. module/find calls only Janet functions, so the native is wrapped in one.
constexpr const char* finder_name = "mox-find-formatter";
constexpr std::string_view finder_text = "(fn mox-find-formatter [path] (load-if-formatter path))";

Janet make_finder(JanetTable* core_env) {
  JanetTable* env = janet_table(2);
  env->proto = core_env;
  const Janet keep = janet_wrap_table(env);
  janet_gcroot(keep);
  janet_def(env, "load-if-formatter", janet_wrap_cfunction(reinterpret_cast<void*>(cfun_load_if_formatter)), nullptr);
  Janet finder = janet_wrap_nil();
  janet_dobytes(env, reinterpret_cast<const uint8_t*>(finder_text.data()), int32_t(finder_text.size()),
                "<mox-find-formatter>", &finder);
  janet_gcunroot(keep);
  return finder;
}

bool is_finder(Janet entry) {
  if (!janet_checktype(entry, JANET_TUPLE) || janet_tuple_length(janet_unwrap_tuple(entry)) == 0) return false;
  const Janet f = janet_unwrap_tuple(entry)[0];
  if (!janet_checktype(f, JANET_FUNCTION)) return false;
  const JanetString name = janet_unwrap_function(f)->def->name;
  return name && std::string_view(reinterpret_cast<const char*>(name), size_t(janet_string_length(name))) == finder_name;
}

JanetArray* core_array(JanetTable* core_env, const char* name) {
  Janet v = janet_wrap_nil();
  if (janet_resolve(core_env, janet_csymbol(name), &v) == JANET_BINDING_DEF && janet_checktype(v, JANET_ARRAY))
    return janet_unwrap_array(v);
  return nullptr;
}

void add_finder(JanetTable* core_env) {
  JanetArray* paths = core_array(core_env, "module/paths");
  if (!paths) return;
  for (int32_t i = 0; i < paths->count; ++i)
    if (is_finder(paths->data[i])) return;
  const Janet finder = make_finder(core_env);
  if (!janet_checktype(finder, JANET_FUNCTION)) return;
  const Janet parts[2] = {finder, kw("preload")};
  janet_array_push(paths, janet_wrap_nil());
  memmove(paths->data + 1, paths->data, sizeof(Janet) * size_t(paths->count - 1));
  paths->data[0] = janet_wrap_tuple(janet_tuple_n(parts, 2));
}

JanetTable* module_cache(JanetTable* core_env) {
  const Janet binding = janet_table_get(core_env, janet_csymbolv("module/cache"));
  if (!janet_checktype(binding, JANET_TABLE)) return nullptr;
  const Janet v = janet_table_get(janet_unwrap_table(binding), kw("value"));
  return janet_checktype(v, JANET_TABLE) ? janet_unwrap_table(v) : nullptr;
}

}  // namespace

void install(JanetTable* core_env) {
  JanetTable* cache = module_cache(core_env);
  JanetTable* module = janet_table(32);
  module->proto = core_env;
  if (!cache) {
    const Janet keep = janet_wrap_table(module);
    janet_gcroot(keep);
    fill(module);
    janet_gcunroot(keep);
    return;
  }
  const Janet name = janet_stringv(reinterpret_cast<const uint8_t*>(module_name.data()), int32_t(module_name.size()));
  if (!janet_checktype(janet_table_get(cache, name), JANET_NIL)) return;
  janet_table_put(cache, name, janet_wrap_table(module));
  // An entry that went before its definitions came in (the cache was emptied) is let go.
  if (g_waiting) janet_gcunroot(janet_wrap_table(g_waiting));
  g_waiting = module;
  janet_gcroot(janet_wrap_table(module));
  add_finder(core_env);
}

void runtime_ended() { g_waiting = nullptr; }

}  // namespace Janet_formatter_module
