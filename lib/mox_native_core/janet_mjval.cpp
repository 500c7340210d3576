/*
 * Turns Janet values into a compact tagged byte form and back. Each value starts with a one-byte
 * tag; strings and keywords follow it with a length and bytes, containers with a count and then
 * their items, written by recursion. Encoding appends to a string and has no failure result, while
 * decoding walks a position shared by the nested calls and gives nullopt at the first malformed
 * piece. A round trip keeps data rather than exact types: buffers return as strings, symbols as
 * keywords, tuples as arrays and structs as tables.
 */
#include "mox_native_core/janet_mjval.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "mox_proto/wire.hpp"

namespace Janet_mjval {

namespace {

// These numbers are the bytes written to the wire, so renumbering one breaks exchange with any
// peer still using the old values.
enum Tag : uint8_t { Nil = 0, False = 1, True = 2, Int = 3, Real = 4, Str = 5, Keyword = 6, Array = 7, Table = 8 };

void put_bytes(std::string& out, uint8_t tag, const uint8_t* data, int32_t len) {
  Mox_proto::add_u8(out, tag);
  Mox_proto::add_u32(out, uint32_t(len));
  out.append(reinterpret_cast<const char*>(data), std::size_t(len));
}

// Whole numbers within the exact range go out as Int, the rest as Real: 3.0 becomes integer 3,
// while 2.5, infinities and NaN stay doubles. Negative zero passes the whole-number test and loses
// its sign.
void put_number(std::string& out, double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= max_exact_integer) {
    Mox_proto::add_u8(out, Int);
    Mox_proto::add_i64(out, int64_t(d));
  } else {
    Mox_proto::add_u8(out, Real);
    Mox_proto::add_f64(out, d);
  }
}

// Little-endian reads that check the bytes first.
struct In {
  std::string_view b;
  // A reference to the caller's position, so a nested decode leaves the outer one just past the
  // bytes it used.
  std::size_t& pos;
  std::size_t left() const { return b.size() - pos; }
  bool take(void* dst, std::size_t n) {
    // The position is checked first because left() would wrap around to a huge value if it were
    // past the end. A failed read moves nothing.
    if (pos > b.size() || left() < n) return false;
    std::memcpy(dst, b.data() + pos, n);
    pos += n;
    return true;
  }
  std::optional<uint32_t> u32() {
    uint8_t x[4];
    if (!take(x, 4)) return std::nullopt;
    return uint32_t(x[0]) | uint32_t(x[1]) << 8 | uint32_t(x[2]) << 16 | uint32_t(x[3]) << 24;
  }
  std::optional<uint64_t> u64() {
    uint8_t x[8];
    if (!take(x, 8)) return std::nullopt;
    uint64_t v = 0;
    // Starts at the highest byte, so the first byte read ends up lowest: 2A followed by seven
    // zeros gives 42.
    for (int i = 7; i >= 0; --i) v = v << 8 | x[i];
    return v;
  }
  // A u32-length byte run, viewed in place.
  std::optional<std::string_view> run() {
    auto n = u32();
    // Janet lengths are int32_t, so a longer run could not be passed on as a string.
    if (!n || *n > left() || *n > uint32_t(INT32_MAX)) return std::nullopt;
    const std::string_view s = b.substr(pos, *n);
    pos += *n;
    return s;
  }
};

const uint8_t* ubytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

void encode_into(std::string& out, Janet v, int depth) {
  // The depth limit also ends the walk through a table or array that contains itself: whatever
  // lies at the limit is written as nil.
  if (depth >= max_container_depth) {
    Mox_proto::add_u8(out, Nil);
    return;
  }
  switch (janet_type(v)) {
    case JANET_NUMBER: return put_number(out, janet_unwrap_number(v));
    case JANET_NIL: return Mox_proto::add_u8(out, Nil);
    case JANET_BOOLEAN: return Mox_proto::add_u8(out, janet_unwrap_boolean(v) ? True : False);
    case JANET_STRING: {
      const uint8_t* s = janet_unwrap_string(v);
      return put_bytes(out, Str, s, janet_string_length(s));
    }
    case JANET_BUFFER: {
      const JanetBuffer* b = janet_unwrap_buffer(v);
      return put_bytes(out, Str, b->data, b->count);
    }
    case JANET_SYMBOL:
    case JANET_KEYWORD: {
      const uint8_t* s = janet_unwrap_string(v);
      return put_bytes(out, Keyword, s, janet_string_length(s));
    }
    case JANET_ARRAY:
    case JANET_TUPLE: {
      const Janet* items = nullptr;
      int32_t n = 0;
      janet_indexed_view(v, &items, &n);
      Mox_proto::add_u8(out, Array);
      Mox_proto::add_u32(out, uint32_t(n));
      for (int32_t i = 0; i < n; ++i) encode_into(out, items[i], depth + 1);
      return;
    }
    case JANET_TABLE:
    case JANET_STRUCT: {
      const JanetKV* kvs = nullptr;
      int32_t len = 0, cap = 0;
      janet_dictionary_view(v, &kvs, &len, &cap);
      uint32_t n = 0;
      // The count precedes the pairs, so it needs its own pass. Both passes must skip the same
      // nil-key slots, which are empty or removed entries, or the count would not match the pairs.
      for (int32_t i = 0; i < cap; ++i)
        if (!janet_checktype(kvs[i].key, JANET_NIL)) ++n;
      Mox_proto::add_u8(out, Table);
      Mox_proto::add_u32(out, n);
      for (int32_t i = 0; i < cap; ++i) {
        if (janet_checktype(kvs[i].key, JANET_NIL)) continue;
        encode_into(out, kvs[i].key, depth + 1);
        encode_into(out, kvs[i].value, depth + 1);
      }
      return;
    }
    // Functions, fibers, abstract values and the like travel as their text and come back as plain
    // strings.
    default: {
      const uint8_t* s = janet_to_string(v);
      return put_bytes(out, Str, s, janet_string_length(s));
    }
  }
}

std::string encode(Janet v) {
  std::string out;
  encode_into(out, v);
  return out;
}

std::optional<Janet> decode(std::string_view bytes, std::size_t& pos, int depth) {
  In in{bytes, pos};
  uint8_t tag = 0;
  if (!in.take(&tag, 1)) return std::nullopt;
  switch (tag) {
    case Nil: return janet_wrap_nil();
    case False: return janet_wrap_false();
    case True: return janet_wrap_true();
    case Int: {
      auto v = in.u64();
      if (!v) return std::nullopt;
      // The cast through int64_t restores the sign: eight FF bytes give -1.
      return janet_wrap_number(double(int64_t(*v)));
    }
    case Real: {
      auto v = in.u64();
      if (!v) return std::nullopt;
      double d;
      std::memcpy(&d, &*v, sizeof d);
      // Janet keeps its other types in the payload bits of NaNs: only the one quiet NaN
      // may become a number, or the bytes could forge a pointer.
      return janet_wrap_number(std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d);
    }
    case Str:
    case Keyword: {
      auto s = in.run();
      if (!s) return std::nullopt;
      return tag == Str ? janet_wrap_string(janet_string(ubytes(*s), int32_t(s->size())))
                        : janet_wrap_keyword(janet_keyword(ubytes(*s), int32_t(s->size())));
    }
    case Array:
    case Table: {
      // Matches the encoder, which writes no container at this depth, so its own output is not
      // rejected here.
      if (depth >= max_container_depth) return std::nullopt;
      auto n = in.u32();
      if (!n || *n > max_count) return std::nullopt;
      // Every value takes at least one byte: the bytes left bound what a count can hold.
      const auto room = int32_t(std::min<std::size_t>(*n, in.left()));
      if (tag == Array) {
        // Only a starting capacity: a count of 1000 with 10 bytes left reserves 10 slots, and the
        // loop then fails when the bytes run out.
        JanetArray* a = janet_array(room);
        for (uint32_t i = 0; i < *n; ++i) {
          auto item = decode(bytes, pos, depth + 1);
          if (!item) return std::nullopt;
          janet_array_push(a, *item);
        }
        return janet_wrap_array(a);
      }
      JanetTable* t = janet_table(room / 2);
      for (uint32_t i = 0; i < *n; ++i) {
        auto key = decode(bytes, pos, depth + 1);
        if (!key) return std::nullopt;
        auto value = decode(bytes, pos, depth + 1);
        if (!value) return std::nullopt;
        // Janet tables hold neither nil keys nor nil values, so such a pair is read past and
        // dropped. With a repeated key, the last non-nil value wins.
        if (!janet_checktype(*key, JANET_NIL) && !janet_checktype(*value, JANET_NIL)) janet_table_put(t, *key, *value);
      }
      return janet_wrap_table(t);
    }
    default: return std::nullopt;
  }
}

// Reads one value from the start and ignores bytes after it; the overload with a position lets a
// caller see where the value ended.
std::optional<Janet> decode(std::string_view bytes) {
  std::size_t pos = 0;
  return decode(bytes, pos);
}

}  // namespace Janet_mjval
