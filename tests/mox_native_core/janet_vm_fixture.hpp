#pragma once
// A VM of the real host for the natives' tests: code is evaluated as the host evaluates it,
// and values the code binds are read back as Janet values.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mox_native_core/mox_janet_vm.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"

namespace janet_natives_test {

struct Eval {
  int rc = 0;
  std::string err, value;
};

inline std::string take(char* s) {
  std::string r = s ? s : "";
  free(s);
  return r;
}

class Natives : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = mox_janet_vm_create("", root_dir());
    ASSERT_NE(vm, nullptr);
  }
  void TearDown() override { mox_janet_vm_destroy(vm); }
  virtual const char* root_dir() { return nullptr; }

  Eval eval(std::string_view code) {
    char *o, *e, *v;
    Eval r;
    r.rc = mox_janet_vm_eval(vm, code.data(), code.size(), "<test>", 0, &o, &e, &v);
    free(o);
    r.err = take(e), r.value = take(v);
    return r;
  }
  // Evaluates code that must succeed and binds its value to `name`; returns that value.
  Janet def(const std::string& name, std::string_view code) {
    const Eval r = eval("(def " + name + " " + std::string(code) + ")");
    EXPECT_EQ(r.rc, 0) << code << "\n" << r.err;
    return get(name);
  }
  Janet get(const std::string& name) {
    const Janet b = janet_table_get(vm->main_env, janet_csymbolv(name.c_str()));
    if (!janet_checktype(b, JANET_TABLE)) return janet_wrap_nil();
    return janet_table_get(janet_unwrap_table(b), janet_ckeywordv("value"));
  }
  // The error text of code that must raise.
  std::string error_of(std::string_view code) {
    const Eval r = eval(code);
    EXPECT_NE(r.rc, 0) << code;
    return r.err;
  }

  static std::string bytes(Janet v) {
    const uint8_t* data = nullptr;
    int32_t len = 0;
    if (!janet_bytes_view(v, &data, &len)) return "<not bytes>";
    return std::string(reinterpret_cast<const char*>(data), size_t(len));
  }
  static Janet key(Janet dict, const char* k) { return janet_get(dict, janet_ckeywordv(k)); }
  static double num(Janet v) { return janet_checktype(v, JANET_NUMBER) ? janet_unwrap_number(v) : -12345.0; }
  static std::vector<double> numbers(Janet v) {
    std::vector<double> r;
    const Janet* items;
    int32_t n;
    if (janet_indexed_view(v, &items, &n))
      for (int32_t i = 0; i < n; ++i) r.push_back(num(items[i]));
    return r;
  }

  mox_janet_vm* vm = nullptr;
};

// Little-endian reads out of a byte string.
struct Bytes {
  std::string_view b;
  size_t at = 0;
  template <class T>
  T rd() {
    T v{};
    if (at + sizeof(T) > b.size()) {
      ADD_FAILURE() << "read past " << b.size() << " bytes at " << at;
      at = b.size();
      return v;
    }
    std::memcpy(&v, b.data() + at, sizeof(T));
    at += sizeof(T);
    return v;
  }
  std::string str32() {
    const auto n = rd<uint32_t>();
    std::string s(b.substr(at, n));
    at += n;
    return s;
  }
  std::string str16() {
    const auto n = rd<uint16_t>();
    std::string s(b.substr(at, n));
    at += n;
    return s;
  }
};

}  // namespace janet_natives_test
