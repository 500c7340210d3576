// The built image of the prelude against its text: a VM that loaded the image has the same
// definitions, documented the same, and they work on the VM's own natives and tables.

#include <gtest/gtest.h>

#include <janet.h>

#include <cstdlib>
#include <map>
#include <string>

#include "mox_native_core/janet_prelude_image.hpp"
#include "mox_native_core/mox_janet_vm.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"

namespace {

std::string text_of(Janet v) {
  if (!janet_checktype(v, JANET_STRING) && !janet_checktype(v, JANET_SYMBOL) && !janet_checktype(v, JANET_KEYWORD))
    return std::string("<") + janet_type_names[janet_type(v)] + ">";
  const uint8_t* s = janet_unwrap_string(v);
  return std::string(reinterpret_cast<const char*>(s), size_t(janet_string_length(s)));
}

// Each binding of the mox environment: its type, documentation and privacy.
std::map<std::string, std::string> bindings_of(mox_janet_vm* vm) {
  std::map<std::string, std::string> out;
  JanetTable* env = vm->mox_env;
  for (int32_t i = 0; i < env->capacity; ++i) {
    const JanetKV& kv = env->data[i];
    if (janet_checktype(kv.key, JANET_NIL) || !janet_checktype(kv.value, JANET_TABLE)) continue;
    JanetTable* b = janet_unwrap_table(kv.value);
    Janet value = janet_table_get(b, janet_ckeywordv("value"));
    if (janet_checktype(value, JANET_NIL)) value = janet_table_get(b, janet_ckeywordv("ref"));
    out[text_of(kv.key)] = std::string(janet_type_names[janet_type(value)]) + "|" +
                           text_of(janet_table_get(b, janet_ckeywordv("doc"))) + "|" +
                           (janet_truthy(janet_table_get(b, janet_ckeywordv("private"))) ? "private" : "");
  }
  return out;
}

struct Ran {
  int rc;
  std::string out, value;
};

Ran run(mox_janet_vm* vm, const std::string& code) {
  char *o = nullptr, *e = nullptr, *v = nullptr;
  const int rc = mox_janet_vm_eval(vm, code.data(), code.size(), "<test>", 0, &o, &e, &v);
  Ran r{rc, o ? o : "", v ? v : ""};
  free(o), free(e), free(v);
  return r;
}

TEST(JanetPreludeImage, HoldsWhatTheTextDefines) {
  const std::string_view image = Mox_janet_prelude::image();
  ASSERT_FALSE(image.empty()) << "the test program carries the built image";
  Mox_janet_prelude::use_image({});
  mox_janet_vm* from_text = mox_janet_vm_create("", ".");
  Mox_janet_prelude::use_image(image);
  ASSERT_NE(from_text, nullptr);
  const auto want = bindings_of(from_text);
  mox_janet_vm_destroy(from_text);

  mox_janet_vm* from_image = mox_janet_vm_create("", ".");
  ASSERT_NE(from_image, nullptr);
  EXPECT_EQ(bindings_of(from_image), want);
  mox_janet_vm_destroy(from_image);
}

// Definitions from the image reach the natives, the state store and the environment of the VM
// that loaded them, and the system-module loader is installed as the text installs it.
TEST(JanetPreludeImage, DefinitionsUseTheVmsOwnValues) {
  ASSERT_FALSE(Mox_janet_prelude::image().empty());
  struct Case {
    const char* code;
    const char* value;
  } cases[] = {
      {"(mox/defstate counter @{:n 1}) (get (get __mox_states__ :counter) :n)", "1"},
      {"(cfunction? (__mox_native \"mox/track-managed\"))", "true"},
      {"(= (get (protect (__mox_native \"mox/no-such\")) 1) \"mox/no-such: no such native function\")", "true"},
      {"(= (mox/format \"(+ 1 2)\") \"(+ 1 2)\\n\")", "true"},
      {"(function? (get module/loaders :mox-sys))", "true"},
      {"(truthy? (find |(= (get $ 1) :mox-sys) module/paths))", "true"},
  };
  for (const auto& c : cases) {
    // Two VMs of one thread: each one's definitions are bound to its own tables.
    mox_janet_vm* a = mox_janet_vm_create("", ".");
    mox_janet_vm* b = mox_janet_vm_create("", ".");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const Ran ra = run(a, c.code);
    EXPECT_EQ(ra.rc, 0) << c.code;
    EXPECT_EQ(ra.value, c.value) << c.code;
    EXPECT_TRUE(janet_checktype(janet_table_get(b->states_tbl, janet_ckeywordv("counter")), JANET_NIL)) << c.code;
    mox_janet_vm_destroy(b);
    mox_janet_vm_destroy(a);
  }
}

}  // namespace
