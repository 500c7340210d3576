#pragma once
// What the canvas, scene, geometry and media natives share: reading Janet arguments the
// lenient way the natives do (words, byte strings, numbers truncated into range), the colour
// rule, matrices, flattening to typed buffers and the 64-bit content keys.

#include <janet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Mox_janet_natives {

using Mat4 = std::array<float, 16>;  // column-major

inline constexpr Mat4 identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Truncation toward zero that never overflows: NaN gives 0, values past the range its end.
int32_t trunc_i32(double v);
int64_t trunc_i64(double v);

// A string, symbol or keyword.
std::optional<std::string_view> word(Janet v);
// A string or buffer.
std::optional<std::string_view> byte_string(Janet v);
// Janet's own string form of any value, as (string v) gives it.
std::string string_form(Janet v);

// t[:k] = v.
inline void put(JanetTable* t, const char* k, Janet v) { janet_table_put(t, janet_ckeywordv(k), v); }

Janet wrap_bytes(std::string_view s);  // an immutable Janet string
Janet wrap_buffer(std::string_view s);

// The value under a keyword of a table or struct; nil for anything else.
Janet get_key(Janet dict, const char* keyword);

// 0xRRGGBBAA from a colour value: a number its low 32 bits, "#" and 6 or 8 hex digits, or one
// of the named colours. None for anything else (nil included), which callers that skip
// non-colours rather than fall back need to tell apart.
std::optional<uint32_t> parse_rgba(Janet v);
// parse_rgba, or the fallback.
uint32_t parse_rgba_value(Janet v, uint32_t fallback);

// 16 f32 from a byte string of at least 64 bytes or an indexed value of at least 16
// elements (non-numbers 0); anything else the identity.
Mat4 parse_mat4(Janet v);
Mat4 mat4_mul(const Mat4& a, const Mat4& b);
Janet wrap_mat4(const Mat4& m);

// Numbers, byte strings and nested indexed values, at most six levels deep, appended as
// little-endian f32 or u32; byte strings go in as they are; other values add nothing.
void flatten_f32(Janet v, std::string& out);
void flatten_u32(Janet v, std::string& out);

void put_u8(std::string& out, uint8_t v);
void put_u16(std::string& out, uint16_t v);
void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);
void put_f32(std::string& out, float v);
void put_f64(std::string& out, double v);

// BLAKE3 of a and (when b is not empty) of b side by side, digested again; the first 8 bytes
// as a little-endian u64, XOR the salt. 0 never comes out: it means "no data" on the wire.
uint64_t blake3_key64_pair(std::string_view a, std::string_view b, uint64_t salt);
std::string key_bytes(uint64_t key);  // 8 bytes, little-endian
// The content key of width × height RGBA pixels.
uint64_t texture_key(std::string_view rgba, uint32_t width, uint32_t height);

// Runs body; when Janet raises inside it, release runs before the error goes on. Janet's
// errors jump past C++ destructors, so the caller's heap-owning objects are emptied here.
template <class Body, class Release>
void run_guarded(Body&& body, Release&& release) {
  JanetTryState state;
  if (janet_try(&state) == JANET_SIGNAL_OK) {
    body();
    janet_restore(&state);
    return;
  }
  const Janet err = state.payload;
  janet_restore(&state);
  release();
  janet_panicv(err);
}

}  // namespace Mox_janet_natives
