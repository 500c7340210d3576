#include "mox_native_core/janet_prelude_image.hpp"

#include <cstdint>

#include "mox_native_core/janet_image_dict.hpp"

namespace Mox_janet_prelude {

namespace {

std::string_view g_image;

// The names the image uses for what a VM makes afresh, apart from the core environment's: its
// mox environment's bindings before the prelude, under their own names with this prefix (so
// that a native shadowing a core binding, as os/exit does, keeps its own name), and the
// environment itself.
constexpr std::string_view vm_prefix = "mox-vm:";
constexpr std::string_view env_name = "mox-vm::env";

Janet sym(std::string_view s) { return janet_symbolv(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())); }

Janet vm_sym(Janet key) {
  const uint8_t* name = janet_unwrap_symbol(key);
  std::string s(vm_prefix);
  s.append(reinterpret_cast<const char*>(name), size_t(janet_string_length(name)));
  return sym(s);
}

// Values that are written as they are whatever the dictionary holds.
bool written_as_is(Janet v) {
  switch (janet_type(v)) {
    case JANET_NIL:
    case JANET_BOOLEAN:
    case JANET_NUMBER:
    case JANET_STRING:
    case JANET_SYMBOL:
    case JANET_KEYWORD:
      return true;
    default:
      return false;
  }
}

template <class Each>
void each_kv(JanetTable* t, Each&& each) {
  for (int32_t i = 0; i < t->capacity; ++i) {
    const JanetKV& kv = t->data[i];
    if (!janet_checktype(kv.key, JANET_NIL)) each(kv.key, kv.value);
  }
}

// The value of a binding made by janet_def or janet_cfuns (a var's is its :ref array).
Janet binding_value(Janet binding) {
  if (!janet_checktype(binding, JANET_TABLE)) return janet_wrap_nil();
  JanetTable* b = janet_unwrap_table(binding);
  const Janet v = janet_table_get(b, janet_ckeywordv("value"));
  return janet_checktype(v, JANET_NIL) ? janet_table_get(b, janet_ckeywordv("ref")) : v;
}

// name -> value for what the image names besides the core environment's values; those come
// from proto, when given.
JanetTable* vm_dict(JanetTable* base, JanetTable* mox_env, JanetTable* proto) {
  JanetTable* dict = janet_table(base->count + 1);
  dict->proto = proto;
  each_kv(base, [&](Janet k, Janet b) {
    const Janet v = binding_value(b);
    if (janet_checktype(k, JANET_SYMBOL) && !written_as_is(v)) janet_table_put(dict, vm_sym(k), v);
  });
  janet_table_put(dict, sym(env_name), janet_wrap_table(mox_env));
  return dict;
}

// value -> name, as the image is written.
JanetTable* write_dict(JanetTable* core_env, JanetTable* base, JanetTable* mox_env) {
  JanetTable* dict = janet_table(core_env->count + base->count + 1);
  for (JanetTable* forward : {janet_env_lookup(core_env), vm_dict(base, mox_env, nullptr)}) {
    each_kv(forward, [&](Janet name, Janet v) {
      if (!written_as_is(v)) janet_table_put(dict, v, name);
    });
  }
  return dict;
}

class Rooted {
 public:
  explicit Rooted(JanetTable* t) : v_(janet_wrap_table(t)) { janet_gcroot(v_); }
  ~Rooted() { janet_gcunroot(v_); }
  Rooted(const Rooted&) = delete;
  Rooted& operator=(const Rooted&) = delete;

 private:
  Janet v_;
};

}  // namespace

void use_image(std::string_view image) { g_image = image; }
std::string_view image() { return g_image; }

bool load(JanetTable* core_env, JanetTable* base, JanetTable* mox_env) {
  if (g_image.empty() || g_image.size() > size_t(INT32_MAX)) return false;
  JanetTable* dict = vm_dict(base, mox_env, Janet_image_dict::core(core_env));
  const Rooted keep(dict);
  Janet loaded = janet_wrap_nil();
  JanetTryState state;
  if (janet_try(&state) == JANET_SIGNAL_OK) {
    loaded = janet_unmarshal(reinterpret_cast<const uint8_t*>(g_image.data()), g_image.size(), 0, dict, nullptr);
    janet_restore(&state);
  } else {
    janet_restore(&state);
    return false;  // an image of another Janet
  }
  if (!janet_checktype(loaded, JANET_TABLE)) return false;
  each_kv(janet_unwrap_table(loaded), [&](Janet k, Janet v) { janet_table_put(mox_env, k, v); });
  return true;
}

std::expected<std::string, std::string> write(JanetTable* core_env, JanetTable* base, JanetTable* mox_env) {
  JanetTable* defs = janet_table(mox_env->count);
  const Rooted keep_defs(defs);
  each_kv(mox_env, [&](Janet k, Janet b) {
    if (!janet_equals(janet_table_rawget(base, k), b)) janet_table_put(defs, k, b);
  });
  JanetTable* dict = write_dict(core_env, base, mox_env);
  const Rooted keep_dict(dict);
  JanetBuffer* buf = janet_buffer(1 << 16);
  const Janet keep_buf_value = janet_wrap_buffer(buf);
  janet_gcroot(keep_buf_value);
  std::expected<std::string, std::string> out;
  JanetTryState state;
  if (janet_try(&state) == JANET_SIGNAL_OK) {
    janet_marshal(buf, janet_wrap_table(defs), dict, 0);
    janet_restore(&state);
    out = std::string(reinterpret_cast<const char*>(buf->data), size_t(buf->count));
  } else {
    const Janet err = state.payload;
    janet_restore(&state);
    out = std::unexpected(std::string(reinterpret_cast<const char*>(janet_to_string(err))));
  }
  janet_gcunroot(keep_buf_value);
  return out;
}

}  // namespace Mox_janet_prelude
