// The formatter built in as a compiled image: a VM's formatter must be the image's (when the
// build made one), and it must format and refuse exactly as the module compiled from its text.

#include <gtest/gtest.h>
#include <janet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mox_native_core/mox_janet_texts.hpp"
#include "mox_native_core/mox_janet_vm.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"

namespace {

std::string take(char* s) {
  std::string r = s ? s : "";
  free(s);
  return r;
}

Janet binding_value(JanetTable* env, const char* name) {
  const Janet b = janet_table_get(env, janet_csymbolv(name));
  if (!janet_checktype(b, JANET_TABLE)) return janet_wrap_nil();
  return janet_table_get(janet_unwrap_table(b), janet_ckeywordv("value"));
}

struct Formatted {
  bool ok = false;
  std::string text;
  bool operator==(const Formatted&) const = default;
};

Formatted call_format(JanetFunction* format, std::string_view src) {
  const Janet arg = janet_wrap_string(janet_string(reinterpret_cast<const uint8_t*>(src.data()), int32_t(src.size())));
  Janet out = janet_wrap_nil();
  JanetFiber* fiber = nullptr;
  const JanetSignal sig = janet_pcall(format, 1, &arg, &out, &fiber);
  const JanetString s = janet_to_string(out);
  return {sig == JANET_SIGNAL_OK, std::string(reinterpret_cast<const char*>(s), size_t(janet_string_length(s)))};
}

class JanetImage : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = mox_janet_vm_create("", ".");
    ASSERT_NE(vm, nullptr);
  }
  void TearDown() override { mox_janet_vm_destroy(vm); }

  // The entry of module/cache "spork/fmt" as it is now.
  JanetTable* cached_formatter() {
    const Janet cache = binding_value(vm->core_env, "module/cache");
    if (!janet_checktype(cache, JANET_TABLE)) return nullptr;
    const Janet m = janet_table_get(janet_unwrap_table(cache), janet_cstringv("spork/fmt"));
    return janet_checktype(m, JANET_TABLE) ? janet_unwrap_table(m) : nullptr;
  }

  // The value code gives in this VM, printed; "" when it fails.
  std::string eval_value(const std::string& code) {
    char *o, *e, *v;
    const int rc = mox_janet_vm_eval(vm, code.data(), code.size(), "<test>", 0, &o, &e, &v);
    free(o);
    const std::string err = take(e);
    EXPECT_EQ(rc, 0) << code << "\n" << err;
    return take(v);
  }

  // The formatter the VM holds under module/cache "spork/fmt", once a lookup of the module as an
  // import makes has given it its definitions.
  JanetTable* vm_formatter() {
    eval_value("(require \"spork/fmt\")");
    return cached_formatter();
  }

  mox_janet_vm* vm = nullptr;
};

TEST_F(JanetImage, FormatterFromTheImageMatchesTheCompiledText) {
  if (Mox_janet_texts::spork_fmt_image().empty())
    GTEST_SKIP() << "built without a janet program of the linked library's version: no image";
  // An image that does not load would leave every VM compiling the text, unseen.
  const std::string_view image = Mox_janet_texts::spork_fmt_image();
  const Janet loaded = janet_unmarshal(reinterpret_cast<const uint8_t*>(image.data()), image.size(), 0,
                                       janet_env_lookup(vm->core_env), nullptr);
  ASSERT_TRUE(janet_checktype(loaded, JANET_TABLE));
  EXPECT_TRUE(janet_checktype(binding_value(janet_unwrap_table(loaded), "format-file"), JANET_FUNCTION));
  JanetTable* from_image = vm_formatter();
  ASSERT_NE(from_image, nullptr);
  EXPECT_EQ(from_image->proto, vm->core_env);
  // The compiled module keeps the text's source name, so stack traces read the same.
  EXPECT_TRUE(janet_checktype(janet_table_get(from_image, janet_ckeywordv("current-file")), JANET_NIL));

  JanetTable* from_text = janet_table(32);
  from_text->proto = vm->core_env;
  janet_gcroot(janet_wrap_table(from_text));
  const std::string_view text = Mox_janet_texts::spork_fmt_text();
  ASSERT_EQ(janet_dobytes(from_text, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()),
                          "spork/fmt.janet", nullptr),
            0);

  const Janet image_fn = binding_value(from_image, "format"), text_fn = binding_value(from_text, "format");
  ASSERT_TRUE(janet_checktype(image_fn, JANET_FUNCTION));
  ASSERT_TRUE(janet_checktype(text_fn, JANET_FUNCTION));
  // Forms the formatter treats apart (comments, long strings, quasiquote, reader macros, data
  // literals, indentation of special forms) and text it refuses.
  const char* sources[] = {
      "(defn  f [x]\n (+ x   1))",
      "# lead\n(def x 1) # trailing\n\n\n(def y 2)",
      "``long\n  string``",
      "~(a ,b ;c)",
      "{:a 1 :b [1 2 3] :c @{:d \"e\"}}",
      "(let [a 1\nb 2]\n(if a\nb\n(do a b)))",
      "(case x\n1 :one\n2 :two\n:other)",
      "'(quote |(+ $ 1))",
      "(def x",
      "(def x))",
      "\"unterminated",
  };
  for (const char* src : sources) {
    SCOPED_TRACE(src);
    EXPECT_EQ(call_format(janet_unwrap_function(image_fn), src), call_format(janet_unwrap_function(text_fn), src));
  }
  janet_gcunroot(janet_wrap_table(from_text));
}

// Every VM finds the formatter in the module cache, and the module has its definitions by the
// time code reaches it, by whichever way the code asks for it. The cached table stays the same.
TEST_F(JanetImage, FormatterInTheCacheAnswersEveryWayOfAskingForIt) {
  struct Case {
    const char* code;
    const char* value;
  };
  const Case cases[] = {
      {"(import spork/fmt) (fmt/format \"(def   x 1)\")", "\"(def x 1)\\n\""},
      {"(import spork/fmt :as f) (f/format \"(def   x 1)\")", "\"(def x 1)\\n\""},
      {"(use spork/fmt) (format \"(def   x 1)\")", "\"(def x 1)\\n\""},
      {"((get-in (require \"spork/fmt\") ['format :value]) \"(def   x 1)\")", "\"(def x 1)\\n\""},
      {"(mox/format \"(def   x 1)\" false)", "\"(def x 1)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh runtime each time: the first to ask is the one that finds the module.
    mox_janet_vm_destroy(vm);
    vm = mox_janet_vm_create("", ".");
    ASSERT_NE(vm, nullptr);
    JanetTable* cached = cached_formatter();
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->proto, vm->core_env);
    EXPECT_EQ(eval_value(c.code), c.value);
    EXPECT_EQ(cached_formatter(), cached);
    EXPECT_TRUE(janet_checktype(binding_value(cached, "format-file"), JANET_FUNCTION));
  }
}

// The reload keeps the formatter; VMs of one thread share the loaded one, and mox/format of a
// VM made after another's end (a fresh runtime) loads it again.
TEST_F(JanetImage, FormatterSurvivesReloadsAndRuntimeRestarts) {
  const std::string src = "(mox/format \"(def   x 1)\")";
  auto eval = [&](mox_janet_vm* v, const std::string& code, int transactional) {
    char *o, *e, *val;
    const int rc = mox_janet_vm_eval(v, code.data(), code.size(), "<test>", transactional, &o, &e, &val);
    free(o);
    const std::string err = take(e);
    EXPECT_EQ(rc, 0) << err;
    return take(val);
  };
  EXPECT_EQ(eval(vm, src, 0), "\"(def x 1)\\n\"");
  JanetTable* first = vm_formatter();
  EXPECT_EQ(eval(vm, src, 1), "\"(def x 1)\\n\"");
  EXPECT_EQ(vm_formatter(), first);
  mox_janet_vm* second = mox_janet_vm_create("", ".");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(eval(second, src, 0), "\"(def x 1)\\n\"");
  mox_janet_vm_destroy(second);

  mox_janet_vm_destroy(vm);
  vm = mox_janet_vm_create("", ".");
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(eval(vm, src, 1), "\"(def x 1)\\n\"");
}

}  // namespace
