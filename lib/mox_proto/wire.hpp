#pragma once
// Little-endian wire codec shared by every binary format of the system.
//
// Writers append to a caller-owned std::string and cut values to the field width. Readers take the
// bytes and an offset and give the value with the offset after it, or nothing when the bytes run out;
// they never throw and never read past the buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Mox_proto {

// A value read from a byte string and the offset just after it.
template <class T>
struct Read {
  T value;
  std::size_t next;
};

// Largest string add_str16 accepts: its length must fit the u16 count.
inline constexpr std::size_t max_str16 = 0xFFFF;

void add_u8(std::string& out, std::int64_t v);
void add_u16(std::string& out, std::int64_t v);
void add_u32(std::string& out, std::int64_t v);
void add_i32(std::string& out, std::int32_t v);
void add_i64(std::string& out, std::int64_t v);
void add_f32(std::string& out, double v);
void add_f64(std::string& out, double v);
// Refuses (std::length_error, nothing appended) a string whose length does not fit the count:
// a truncated count would make every reader mis-frame the bytes that follow.
void add_str16(std::string& out, std::string_view s);
void add_str32(std::string& out, std::string_view s);

std::optional<Read<std::uint8_t>> rd_u8(std::string_view b, std::size_t off);
std::optional<Read<std::uint16_t>> rd_u16(std::string_view b, std::size_t off);
// Bit 31 is cleared: the result is 0 to 2,147,483,647. Every count and u32 field read through it
// inherits that rule; get_u32_int keeps all 32 bits.
std::optional<Read<std::uint32_t>> rd_u32(std::string_view b, std::size_t off);
std::optional<Read<std::int32_t>> rd_i32(std::string_view b, std::size_t off);
std::optional<Read<std::int64_t>> rd_i64(std::string_view b, std::size_t off);
std::optional<Read<double>> rd_f64(std::string_view b, std::size_t off);
std::optional<Read<std::string>> rd_str16(std::string_view b, std::size_t off);
std::optional<Read<std::string>> rd_str32(std::string_view b, std::size_t off);

// Unchecked fixed-offset getters for callers that have checked the length; reading past the end
// throws std::out_of_range.
std::uint8_t get_u8(std::string_view b, std::size_t off);
std::uint16_t get_u16(std::string_view b, std::size_t off);
std::int32_t get_i32(std::string_view b, std::size_t off);
std::uint32_t get_u32_int(std::string_view b, std::size_t off);

constexpr bool check_u32(std::int64_t v) { return v >= 0 && v <= 0xFFFFFFFFLL; }

}  // namespace Mox_proto
