#pragma once
// The control protocol's bytes written out by hand, for checking what the natives send and for
// scripting the server's replies independently of the codec under test.

#include <cstdint>
#include <string>
#include <string_view>

namespace ctl_bytes {

// Little-endian fields appended in order.
struct Bytes {
  std::string s;
  Bytes& u8(int v) { return s.push_back(char(v)), *this; }
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
    return *this;
  }
  Bytes& i32(int32_t v) { return u32(uint32_t(v)); }
  Bytes& i64(int64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(char(uint64_t(v) >> (8 * i)));
    return *this;
  }
  Bytes& str(std::string_view t) { return u32(uint32_t(t.size())), s.append(t), *this; }
  Bytes& raw(std::string_view t) { return s.append(t), *this; }
  operator std::string() const { return s; }
  operator std::string_view() const { return s; }
};

inline Bytes op(int code) { return Bytes().u8(code); }
inline std::string value_reply(std::string_view payload) { return Bytes().u8(0xB2).str(payload); }
inline std::string mj_kw(std::string_view k) { return Bytes().u8(6).str(k); }
inline std::string mj_str(std::string_view k) { return Bytes().u8(5).str(k); }
inline std::string mj_int(int64_t v) { return Bytes().u8(3).i64(v); }

}  // namespace ctl_bytes
