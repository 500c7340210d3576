// MJVAL: what Janet values encode to, which bytes decode, and that the encoder's output is
// always something the decoder reads.

#include "mox_native_core/janet_mjval.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "janet_natives_fixture.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"

namespace {

using natives_test::Vm;

std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char(v >> (8 * i)));
  return s;
}
std::string tag_u32(int tag, uint32_t n) { return char(tag) + le(n, 4); }
std::string f64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return "\x04" + le(bits, 8);
}
std::string i64(int64_t v) { return "\x03" + le(uint64_t(v), 8); }
std::string text(int tag, std::string_view s) { return tag_u32(tag, uint32_t(s.size())) + std::string(s); }
std::string nested_arrays(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += tag_u32(7, i + 1 < n ? 1 : 0);
  return s;
}

class Mjval : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(vm_.raw(), nullptr); }
  // The value of one Janet expression, kept from the collector while the test holds it.
  Janet value(const std::string& code) {
    Janet out = janet_wrap_nil();
    const int rc = janet_dobytes(vm_.raw()->main_env, reinterpret_cast<const uint8_t*>(code.data()),
                                 int32_t(code.size()), "<mjval>", &out);
    EXPECT_EQ(rc, 0) << code;
    janet_gcroot(out);
    return out;
  }
  std::string printed(Janet v) {
    JanetBuffer* b = janet_pretty(nullptr, 8, JANET_PRETTY_ONELINE, v);
    return std::string(reinterpret_cast<const char*>(b->data), size_t(b->count));
  }
  Vm vm_;
};

TEST_F(Mjval, JanetValuesEncodeByKind) {
  struct Case {
    std::string code;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"nil", std::string(1, '\0')},
      {"false", "\x01"},
      {"true", "\x02"},
      {"3", i64(3)},
      {"-9007199254740991", i64(-9007199254740991LL)},
      {"9007199254740992", f64(9007199254740992.0)},
      {"3.5", f64(3.5)},
      {"(math/pow 2 60)", f64(1152921504606846976.0)},
      {"math/inf", f64(INFINITY)},
      {"\"hi\"", text(5, "hi")},
      {"@\"buf\"", text(5, "buf")},
      {"'sym", text(6, "sym")},
      {":kw", text(6, "kw")},
      {"[1 nil]", tag_u32(7, 2) + i64(1) + std::string(1, '\0')},
      {"@[]", tag_u32(7, 0)},
      {"@{}", tag_u32(8, 0)},
      {"{:a \"b\"}", tag_u32(8, 1) + text(6, "a") + text(5, "b")},
  };
  for (const auto& k : cases) EXPECT_EQ(Janet_mjval::encode(value(k.code)), k.bytes) << k.code;

  // Anything else goes as its printed form.
  const std::string fn = Janet_mjval::encode(value("(fn named [] 1)"));
  ASSERT_GE(fn.size(), 5u);
  EXPECT_EQ(fn[0], 5);
  EXPECT_TRUE(fn.substr(5).starts_with("<function named")) << fn.substr(5);
}

TEST_F(Mjval, BytesDecodeOrFail) {
  struct Case {
    std::string bytes;
    std::optional<std::string> printed;  // none: the bytes fail
  };
  const std::vector<Case> cases = {
      {i64(-7) + "trailing", "-7"},
      {f64(0.25), "0.25"},
      // A NaN with a payload is read as the plain NaN, not as another Janet type.
      {"\x04" + le(0xffff00ff'ff000000ULL, 8), "nan"},
      {"\x04" + le(0x7ff8000000000001ULL, 8), "nan"},
      {text(5, "s"), "\"s\""},
      {text(6, "stop"), ":stop"},
      {tag_u32(7, 2) + "\x02\x01", "@[true false]"},
      // A pair with a nil value or key is dropped.
      {tag_u32(8, 3) + text(6, "a") + std::string(1, '\0') + std::string(1, '\0') + i64(1) + text(6, "b") + i64(2),
       "@{:b 2}"},
      {nested_arrays(66), std::nullopt},
      {tag_u32(7, 1000000), std::nullopt},
      {tag_u32(7, 1000001), std::nullopt},
      {tag_u32(8, 1000001), std::nullopt},
      {text(5, "abc").substr(0, 6), std::nullopt},
      {i64(1).substr(0, 5), std::nullopt},
      {"\x09", std::nullopt},
      {"", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto v = Janet_mjval::decode(cases[i].bytes);
    ASSERT_EQ(v.has_value(), cases[i].printed.has_value()) << "case " << i;
    if (v) {
      EXPECT_EQ(printed(*v), *cases[i].printed);
    }
  }
  // Containers nest 65 deep at most.
  EXPECT_TRUE(Janet_mjval::decode(nested_arrays(65)).has_value());
}

TEST_F(Mjval, WhatTheEncoderWritesTheDecoderReads) {
  struct Case {
    std::string code;
    bool same_bytes;  // re-encoding what was read gives the same bytes
  };
  const std::vector<Case> cases = {
      {"(var v 1) (repeat 100 (set v @[v])) v", true},
      // The innermost table's value is cut to nil, and a pair with a nil value is dropped.
      {"(var v {:leaf 1}) (repeat 70 (set v {:k v})) v", false},
      {"@{:a [1 2.5 \"x\" :y]}", true},
  };
  for (const auto& k : cases) {
    const std::string bytes = Janet_mjval::encode(value(k.code));
    const auto back = Janet_mjval::decode(bytes);
    ASSERT_TRUE(back.has_value()) << k.code;
    if (k.same_bytes) {
      EXPECT_EQ(Janet_mjval::encode(*back), bytes) << k.code;
    }
  }
  // 100 nested arrays come back as 65 with nil innermost.
  auto deep = Janet_mjval::decode(Janet_mjval::encode(value("(var v 1) (repeat 100 (set v @[v])) v")));
  ASSERT_TRUE(deep.has_value());
  int depth = 0;
  Janet v = *deep;
  while (janet_checktype(v, JANET_ARRAY)) {
    ++depth;
    v = janet_unwrap_array(v)->data[0];
  }
  EXPECT_EQ(depth, 65);
  EXPECT_TRUE(janet_checktype(v, JANET_NIL));
}

}  // namespace
