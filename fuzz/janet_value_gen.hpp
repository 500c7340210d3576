/*
 * Turns a finite run of fuzz bytes into Janet values and passes them to native functions under a
 * protected call. One cursor moves through the input, and each draw, from plain numbers to nested
 * tables, takes its choices and contents from it, so equal bytes give equal values. Once the input
 * is used up, draws read zeros and containers stop growing. The Janet VM must be running
 * throughout, and the collecting guard must go out of scope before it is shut down.
 */
#pragma once
// Janet values drawn from fuzz bytes, for the targets that drive the mox/* natives: numbers
// (integers, fractions, huge values, NaN), colour words, strings, buffers, nil, booleans,
// and nested arrays and tables of them.

#include <janet.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace fuzz_janet {

// Borrows the bytes without copying them, so the input must outlive the generator.
class Gen {
 public:
  Gen(const uint8_t* data, size_t size) : d_(data), n_(size) {}
  bool more() const { return at_ < n_; }
  uint8_t byte() { return at_ < n_ ? d_[at_++] : 0; }
  // First byte highest: 01 02 03 04 gives 0x01020304. Missing bytes at the end count as zero.
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }

  Janet number() {
    switch (byte() % 6) {
      case 0: return janet_wrap_number(double(int8_t(byte())));
      case 1: return janet_wrap_number(double(int16_t(u32())));
      // Sixty-fourths, so a drawn 96 becomes 1.5.
      case 2: return janet_wrap_number(double(int32_t(u32())) / 64.0);
      // The exponent reaches 79, which takes magnitudes up to 2^110, far beyond any integer type.
      case 3: return janet_wrap_number(std::ldexp(double(int32_t(u32())), int(byte() % 80)));
      case 4: return janet_wrap_number(std::numeric_limits<double>::quiet_NaN());
      default: return janet_wrap_number(double(byte()) / 16.0);
    }
  }

  std::string text(size_t max = 24) {
    // Length 0 to max inclusive; zero bytes may occur inside.
    const size_t len = byte() % (max + 1);
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(char(byte()));
    return s;
  }

  Janet word(const char* const* words, size_t count) {
    const char* w = words[byte() % count];
    switch (byte() % 3) {
      case 0: return janet_ckeywordv(w);
      case 1: return janet_cstringv(w);
      default: return janet_csymbolv(w);
    }
  }

  Janet value(int depth = 0) {
    static const char* const words[] = {"red", "accent", "#0f62fe", "#12345678", "#abc", "none", "plumb",
                                        "bold", "lines", "points", "back", "front", "custom", "unlit", "x"};
    // Containers are cases 8 to 10, reachable only below depth 3. Starting from 0, three
    // containers can nest and the innermost holds scalars only, which bounds the recursion.
    switch (byte() % (depth < 3 ? 11 : 8)) {
      case 0: return janet_wrap_nil();
      case 1: return janet_wrap_boolean(byte() & 1);
      case 2:
      case 3: return number();
      case 4: return word(words, std::size(words));
      case 5: {
        const std::string s = text();
        return janet_wrap_string(janet_string(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())));
      }
      case 6: {
        // At most 255 * 4 = 1020 bytes, zero-filled past the end of the input.
        const size_t len = size_t(byte()) * (byte() % 4 + 1);
        JanetBuffer* b = janet_buffer(int32_t(len));
        for (size_t i = 0; i < len; ++i) janet_buffer_push_u8(b, byte());
        return janet_wrap_buffer(b);
      }
      case 7: return janet_wrap_number(double(byte() % 64));
      case 8: return array(depth + 1, byte() % 20);
      default: return table(depth + 1);
    }
  }

  Janet array(int depth, size_t count) {
    JanetArray* a = janet_array(int32_t(count));
    // The count is only an upper bound: the array ends early when the input does.
    for (size_t i = 0; i < count && more(); ++i) janet_array_push(a, value(depth));
    return janet_wrap_array(a);
  }

  Janet table(int depth) {
    static const char* const keys[] = {"width", "height", "rgba", "key", "vbo", "ibo", "topology", "mesh",
                                       "texture", "pipeline", "wgsl", "shader", "cull", "blend", "model", "mvp",
                                       "tint", "uniforms", "storage", "vertex-count", "instance-count",
                                       "no-vertex-buffer", "depth-test", "entry", "workgroups", "storage-size",
                                       "storage-init", "vs-entry", "fs-entry"};
    JanetTable* t = janet_table(8);
    const size_t count = byte() % 8;
    // A repeated key replaces the earlier value, and a nil value leaves the key absent, so the
    // table may hold fewer entries than count.
    for (size_t i = 0; i < count && more(); ++i)
      janet_table_put(t, janet_ckeywordv(keys[byte() % std::size(keys)]), value(depth));
    return janet_wrap_table(t);
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

// Calls a native of the VM's library with the arguments in `args` (kept rooted during the
// call); true with the result when it returned, false when it raised.
inline bool call(JanetTable* env, const char* name, JanetArray* args, Janet* out) {
  Janet fn;
  // A missing or non-C binding is a mistake in the target, not a finding about the input, so it
  // stops at once.
  if (janet_resolve(env, janet_csymbol(name), &fn) != JANET_BINDING_DEF || !janet_checktype(fn, JANET_CFUNCTION))
    std::abort();
  janet_gcroot(janet_wrap_array(args));
  JanetTryState state;
  bool ok = false;
  // A raised error jumps back here with another signal, skipping the assignment to ok.
  if (janet_try(&state) == JANET_SIGNAL_OK) {
    *out = janet_unwrap_cfunction(fn)(args->count, args->data);
    ok = true;
  }
  // Needed on both paths, to reinstate the VM state saved by the try.
  janet_restore(&state);
  janet_gcunroot(janet_wrap_array(args));
  return ok;
}

// Natives called outside the interpreter loop leave their garbage to be collected here.
struct Collect_at_exit {
  ~Collect_at_exit() { janet_collect(); }
};

}  // namespace fuzz_janet
