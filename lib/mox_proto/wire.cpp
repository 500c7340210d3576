/*
 * Turns integers, floats and length-prefixed strings into little-endian bytes and back. Numbers
 * are written through put_le and read through take_le, which does no bounds test of its own, so
 * each caller runs fits first. The rd_ readers report a short buffer as an empty optional and the
 * get_ ones throw, both on that same test. No state is kept: a caller walks a message by passing
 * each result's next as the following off.
 */
#include "mox_proto/wire.hpp"

#include <bit>
#include <stdexcept>

namespace Mox_proto {

namespace {

// Shifting instead of copying memory gives the same byte order on every host. Bits above the width
// are dropped: 0x1234 with width 1 appends only 0x34.
void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Caller has checked that width bytes are available at off.
std::uint64_t take_le(std::string_view b, std::size_t off, int width) {
  std::uint64_t v = 0;
  // The unsigned char cast stops a byte such as 0xFF from sign-extending over the higher bits, and
  // widening before the shift keeps shifts of 32 and more defined. Bytes 34 12 give 0x1234.
  for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(b[off + i])} << (8 * i);
  return v;
}

bool fits(std::string_view b, std::size_t off, std::size_t width) {
  // The first test must come first: it keeps the subtraction from wrapping. The sum off + width is
  // never formed, since it could overflow for a huge width.
  return off <= b.size() && b.size() - off >= width;
}

template <class T>
std::optional<Read<T>> read_le(std::string_view b, std::size_t off, int width) {
  if (!fits(b, off, static_cast<std::size_t>(width))) return std::nullopt;
  return Read<T>{static_cast<T>(take_le(b, off, width)), off + width};
}

std::optional<Read<std::string>> read_bytes(std::string_view b, std::size_t off, std::size_t n) {
  if (!fits(b, off, n)) return std::nullopt;
  return Read<std::string>{std::string(b.substr(off, n)), off + n};
}

void check_get(std::string_view b, std::size_t off, std::size_t width) {
  if (!fits(b, off, width)) throw std::out_of_range("index out of bounds");
}

}  // namespace

void add_u8(std::string& out, std::int64_t v) { put_le(out, static_cast<std::uint64_t>(v), 1); }
void add_u16(std::string& out, std::int64_t v) { put_le(out, static_cast<std::uint64_t>(v), 2); }
void add_u32(std::string& out, std::int64_t v) { put_le(out, static_cast<std::uint64_t>(v), 4); }
// Negative values travel as two's complement: -2 becomes FE FF FF FF.
void add_i32(std::string& out, std::int32_t v) { put_le(out, static_cast<std::uint32_t>(v), 4); }
void add_i64(std::string& out, std::int64_t v) { put_le(out, static_cast<std::uint64_t>(v), 8); }
void add_f32(std::string& out, double v) {
  put_le(out, std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4);
}
void add_f64(std::string& out, double v) { put_le(out, std::bit_cast<std::uint64_t>(v), 8); }

void add_str16(std::string& out, std::string_view s) {
  if (s.size() > max_str16) throw std::length_error("add_str16: string longer than 65535 bytes");
  add_u16(out, static_cast<std::int64_t>(s.size()));
  out.append(s);
}

void add_str32(std::string& out, std::string_view s) {
  if (s.size() > 0xFFFFFFFFull) throw std::length_error("add_str32: string of 4 GiB or more");
  add_u32(out, static_cast<std::int64_t>(s.size()));
  out.append(s);
}

std::optional<Read<std::uint8_t>> rd_u8(std::string_view b, std::size_t off) {
  return read_le<std::uint8_t>(b, off, 1);
}
std::optional<Read<std::uint16_t>> rd_u16(std::string_view b, std::size_t off) {
  return read_le<std::uint16_t>(b, off, 2);
}
std::optional<Read<std::uint32_t>> rd_u32(std::string_view b, std::size_t off) {
  auto r = read_le<std::uint32_t>(b, off, 4);
  // A stored 0x80000005 therefore reads as 5.
  if (r) r->value &= 0x7FFFFFFFu;
  return r;
}
std::optional<Read<std::int32_t>> rd_i32(std::string_view b, std::size_t off) {
  // Read raw and not through rd_u32, whose mask would clear the sign bit and turn -1 into
  // 2,147,483,647.
  auto r = read_le<std::uint32_t>(b, off, 4);
  if (!r) return std::nullopt;
  return Read<std::int32_t>{static_cast<std::int32_t>(r->value), r->next};
}
std::optional<Read<std::int64_t>> rd_i64(std::string_view b, std::size_t off) {
  auto r = read_le<std::uint64_t>(b, off, 8);
  if (!r) return std::nullopt;
  return Read<std::int64_t>{static_cast<std::int64_t>(r->value), r->next};
}
std::optional<Read<double>> rd_f64(std::string_view b, std::size_t off) {
  auto r = read_le<std::uint64_t>(b, off, 8);
  if (!r) return std::nullopt;
  return Read<double>{std::bit_cast<double>(r->value), r->next};
}
std::optional<Read<std::string>> rd_str16(std::string_view b, std::size_t off) {
  // The count gives the body's length in bytes, and the body starts at n->next. If the body is cut
  // short the whole read is empty, even though the count itself was readable.
  auto n = rd_u16(b, off);
  if (!n) return std::nullopt;
  return read_bytes(b, n->next, n->value);
}
std::optional<Read<std::string>> rd_str32(std::string_view b, std::size_t off) {
  auto n = rd_u32(b, off);
  if (!n) return std::nullopt;
  return read_bytes(b, n->next, n->value);
}

std::uint8_t get_u8(std::string_view b, std::size_t off) {
  check_get(b, off, 1);
  return static_cast<std::uint8_t>(take_le(b, off, 1));
}
std::uint16_t get_u16(std::string_view b, std::size_t off) {
  check_get(b, off, 2);
  return static_cast<std::uint16_t>(take_le(b, off, 2));
}
std::int32_t get_i32(std::string_view b, std::size_t off) {
  check_get(b, off, 4);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(take_le(b, off, 4)));
}
std::uint32_t get_u32_int(std::string_view b, std::size_t off) {
  check_get(b, off, 4);
  return static_cast<std::uint32_t>(take_le(b, off, 4));
}

}  // namespace Mox_proto
