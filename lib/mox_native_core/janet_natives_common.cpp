/*
 * Reads loosely typed Janet values into C++ ones and writes numbers, matrices and content keys
 * back out as bytes or Janet values. The readers look at the type tag first and return a fallback,
 * an empty optional or nil on a mismatch, so callers decide whether to skip or substitute. Byte
 * output comes down to a few little-endian writers, on which flattening and the key bytes are
 * built. The string readers return views into memory that Janet owns, so a view is good only while
 * its value lives and, for a buffer, stays unchanged.
 */
#include "mox_native_core/janet_natives_common.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "mox_blake3/mox_blake3.hpp"

namespace Mox_janet_natives {

namespace {

struct Named_colour {
  std::string_view name;
  uint32_t rgba;
};

// Looked up by a linear search with an exact, case-sensitive match. Several names share a value on
// purpose of the lookup alone, so changing one shade means changing its aliases too.
constexpr Named_colour named_colours[] = {
    {"dark", 0x161616ff},        {"bg", 0x161616ff},       {"g100", 0x161616ff},
    {"panel", 0x161616ff},       {"well", 0x161616ff},     {"shell", 0x0e0e0eff},
    {"layer-01", 0x262626ff},    {"g90", 0x262626ff},      {"layer-02", 0x393939ff},
    {"g80", 0x393939ff},         {"grid", 0x393939ff},     {"border", 0x393939ff},
    {"light", 0xf4f4f4ff},       {"g10", 0xf4f4f4ff},      {"ink", 0xf4f4f4ff},
    {"primary", 0xf4f4f4ff},     {"blue-60", 0x0f62feff},  {"interactive", 0x0f62feff},
    {"blue", 0x4589ffff},        {"accent", 0x4589ffff},   {"cyan", 0x33b1ffff},
    {"orange", 0xff832bff},      {"green", 0x42be65ff},    {"red", 0xfa4d56ff},
    {"danger", 0xfa4d56ff},      {"purple", 0xbe95ffff},   {"magenta", 0xbe95ffff},
    {"yellow", 0xf1c21bff},      {"bright", 0xffffffff},   {"white", 0xffffffff},
    {"muted", 0xa8a8a8ff},       {"gray", 0x8d8d8dff},     {"clear", 0x00000000},
    {"none", 0x00000000},        {"transparent", 0x00000000},
};
// Adding or removing a name must change this number as well, or the build stops.
static_assert(std::size(named_colours) == 35);

// Deeper nesting is ignored, so a cyclic or absurdly deep value cannot exhaust the stack.
constexpr int max_flatten_levels = 6;

// Takes the digits after the "#". Six digits get full opacity, so "4589ff" gives 0x4589ffff; eight
// carry their own alpha. One bad character rejects the whole string.
std::optional<uint32_t> parse_hex_colour(std::string_view hex) {
  if (hex.size() != 6 && hex.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | uint32_t(d);
  }
  return hex.size() == 6 ? (v << 8) | 0xffu : v;
}

// Walks the value depth first and hands each number to put_number, which decides the encoding.
// Numbers and byte strings are handled before the level test, so those directly inside the sixth
// nested container, at level 6, are still written, while a container there is dropped.
template <class Put>
void flatten(Janet v, std::string& out, int level, Put put_number) {
  if (janet_checktype(v, JANET_NUMBER)) {
    put_number(janet_unwrap_number(v));
    return;
  }
  if (auto b = byte_string(v)) {
    out.append(*b);
    return;
  }
  const Janet* items;
  int32_t n;
  if (!janet_indexed_view(v, &items, &n) || level >= max_flatten_levels) return;
  for (int32_t i = 0; i < n; ++i) flatten(items[i], out, level + 1, put_number);
}

}  // namespace

// The ends are tested before the cast, because casting a double outside the int32 range is
// undefined. 2.9 gives 2, -2.9 gives -2 and 1e12 gives 2147483647.
int32_t trunc_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return int32_t(v);
}

int64_t trunc_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; anything at or beyond it is past the end.
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return int64_t(v);
}

// Symbols and keywords have the same memory layout as strings, so one unwrap serves all three. The
// length comes from the string header, so embedded zero bytes are kept.
std::optional<std::string_view> word(Janet v) {
  if (!janet_checktypes(v, JANET_TFLAG_STRING | JANET_TFLAG_SYMBOL | JANET_TFLAG_KEYWORD))
    return std::nullopt;
  const uint8_t* s = janet_unwrap_string(v);
  return std::string_view(reinterpret_cast<const char*>(s), size_t(janet_string_length(s)));
}

std::optional<std::string_view> byte_string(Janet v) {
  if (janet_checktype(v, JANET_STRING)) {
    const uint8_t* s = janet_unwrap_string(v);
    return std::string_view(reinterpret_cast<const char*>(s), size_t(janet_string_length(s)));
  }
  if (janet_checktype(v, JANET_BUFFER)) {
    const JanetBuffer* b = janet_unwrap_buffer(v);
    return std::string_view(reinterpret_cast<const char*>(b->data), size_t(b->count));
  }
  return std::nullopt;
}

// Returns a copy, so the result does not depend on the Janet value afterwards. Buffers and words
// are copied byte for byte; only other types go through Janet's printer.
std::string string_form(Janet v) {
  if (auto b = byte_string(v)) return std::string(*b);
  if (auto w = word(v)) return std::string(*w);
  const uint8_t* s = janet_to_string(v);
  return std::string(reinterpret_cast<const char*>(s), size_t(janet_string_length(s)));
}

Janet wrap_bytes(std::string_view s) {
  return janet_wrap_string(janet_string(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())));
}

Janet wrap_buffer(std::string_view s) {
  JanetBuffer* b = janet_buffer(int32_t(s.size()));
  janet_buffer_push_bytes(b, reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
  return janet_wrap_buffer(b);
}

namespace {

// The value under the keyword among one dictionary's own slots, or none. Scanning the few
// slots of a draw or op table by content is cheaper than interning the keyword for a hashed
// lookup, and the packers look up some twenty keys per record.
std::optional<Janet> own_value(const JanetKV* kvs, int32_t cap, std::string_view keyword) {
  for (int32_t i = 0; i < cap; ++i) {
    if (!janet_checktype(kvs[i].key, JANET_KEYWORD)) continue;
    const uint8_t* k = janet_unwrap_keyword(kvs[i].key);
    // The length is compared first, so memcmp does not read past the end of a shorter key.
    if (size_t(janet_string_length(k)) == keyword.size() && std::memcmp(k, keyword.data(), keyword.size()) == 0)
      return kvs[i].value;
  }
  return std::nullopt;
}

// As deep as the interpreter itself follows prototypes.
constexpr int max_proto_depth = 200;

}  // namespace

// The value's own entries win over those of its prototypes, and a nearer prototype over a farther
// one. The depth limit also ends the walk on a prototype chain that loops.
Janet get_key(Janet dict, const char* keyword) {
  const std::string_view k(keyword);
  if (janet_checktype(dict, JANET_TABLE)) {
    const JanetTable* t = janet_unwrap_table(dict);
    for (int depth = 0; t && depth < max_proto_depth; t = t->proto, ++depth)
      if (const auto v = own_value(t->data, t->capacity, k)) return *v;
    return janet_wrap_nil();
  }
  if (janet_checktype(dict, JANET_STRUCT)) {
    JanetStruct st = janet_unwrap_struct(dict);
    for (int depth = 0; st && depth < max_proto_depth; st = janet_struct_proto(st), ++depth)
      if (const auto v = own_value(st, janet_struct_capacity(st), k)) return *v;
  }
  return janet_wrap_nil();
}

std::optional<uint32_t> parse_rgba(Janet v) {
  // Goes through 64 bits because colours such as 0xf4f4f4ff lie above the int32 range and would be
  // clamped there. A negative number wraps: -1 gives 0xffffffff.
  if (janet_checktype(v, JANET_NUMBER)) return uint32_t(uint64_t(trunc_i64(janet_unwrap_number(v))));
  const auto w = word(v);
  if (!w || w->empty()) return std::nullopt;
  if ((*w)[0] == '#') return parse_hex_colour(w->substr(1));
  for (const auto& c : named_colours)
    if (c.name == *w) return c.rgba;
  return std::nullopt;
}

uint32_t parse_rgba_value(Janet v, uint32_t fallback) { return parse_rgba(v).value_or(fallback); }

// Bytes are tried first, then indexed values, and m stays the identity if neither is long enough.
// Input beyond 64 bytes or 16 elements is ignored, and the bytes are put together low byte first
// whatever the host's byte order.
Mat4 parse_mat4(Janet v) {
  Mat4 m = identity;
  if (auto b = byte_string(v); b && b->size() >= 64) {
    for (int i = 0; i < 16; ++i) {
      uint32_t bits = 0;
      for (int k = 0; k < 4; ++k) bits |= uint32_t(uint8_t((*b)[size_t(i * 4 + k)])) << (8 * k);
      m[size_t(i)] = std::bit_cast<float>(bits);
    }
    return m;
  }
  const Janet* items;
  int32_t n;
  if (janet_indexed_view(v, &items, &n) && n >= 16) {
    for (int i = 0; i < 16; ++i)
      m[size_t(i)] = janet_checktype(items[i], JANET_NUMBER) ? float(janet_unwrap_number(items[i])) : 0.0f;
  }
  return m;
}

// Element (row, c) sits at c * 4 + row. With column vectors the product applies b first and then
// a. The result is built in its own array, so a caller may assign it back to one of the operands.
Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[size_t(k * 4 + row)] * b[size_t(c * 4 + k)];
      r[size_t(c * 4 + row)] = s;
    }
  return r;
}

// Writes a flat tuple of 16 numbers in storage order, the form parse_mat4 reads back.
Janet wrap_mat4(const Mat4& m) {
  Janet* t = janet_tuple_begin(16);
  for (int i = 0; i < 16; ++i) t[i] = janet_wrap_number(double(m[size_t(i)]));
  return janet_wrap_tuple(janet_tuple_end(t));
}

void flatten_f32(Janet v, std::string& out) {
  flatten(v, out, 0, [&](double x) { put_f32(out, float(x)); });
}

// Keeps the low 32 bits of each truncated number, so -1 becomes four 0xff bytes.
void flatten_u32(Janet v, std::string& out) {
  flatten(v, out, 0, [&](double x) { put_u32(out, uint32_t(uint64_t(trunc_i64(x)))); });
}

// The multi-byte writers below shift out the low byte first, so the output does not depend on the
// host's byte order.
void put_u8(std::string& out, uint8_t v) { out.push_back(char(v)); }
void put_u16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(char(v >> (8 * i)));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char(v >> (8 * i)));
}
void put_f32(std::string& out, float v) { put_u32(out, std::bit_cast<uint32_t>(v)); }
void put_f64(std::string& out, double v) { put_u64(out, std::bit_cast<uint64_t>(v)); }

// The digest of a fills the first 32 bytes of pair and that of b the last 32. With b empty only
// the first half is hashed, and an empty a leaves its half zero.
uint64_t blake3_key64_pair(std::string_view a, std::string_view b, uint64_t salt) {
  uint8_t pair[64] = {};
  if (!a.empty()) mox_blake3_hash(a.data(), a.size(), pair);
  size_t len = 32;
  if (!b.empty()) {
    mox_blake3_hash(b.data(), b.size(), pair + 32);
    len = 64;
  }
  uint8_t digest[32];
  mox_blake3_hash(pair, len, digest);
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k |= uint64_t(digest[i]) << (8 * i);
  const uint64_t key = salt ^ k;
  return key ? key : 1;
}

std::string key_bytes(uint64_t key) {
  std::string s;
  put_u64(s, key);
  return s;
}

// The size goes into the salt, so the same bytes read as 64 × 32 and as 32 × 64 get different
// keys: 64 × 65536 XOR 32 is 4194336, the other way round 2097216.
uint64_t texture_key(std::string_view rgba, uint32_t width, uint32_t height) {
  return blake3_key64_pair(rgba, {}, uint64_t(height ^ (width * 65536u)));
}

}  // namespace Mox_janet_natives
