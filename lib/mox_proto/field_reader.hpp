#pragma once
// Sequential reading of a record's fields with the wire codec's readers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "mox_proto/wire.hpp"

namespace Mox_proto {

// Reads fields one after another; after the first field that does not fit every later take is a
// no-op giving the type's default, ok() turns false and done() answers nothing, so a decoder can
// read a whole record and check once.
class Field_reader {
 public:
  Field_reader(std::string_view b, std::size_t off) : b_(b), off_(off) {}

  template <class F>
  auto take(F read) {
    using T = std::remove_cvref_t<decltype(read(b_, off_)->value)>;
    if (!ok_) return T{};
    auto r = read(b_, off_);
    if (!r) {
      ok_ = false;
      return T{};
    }
    off_ = r->next;
    return std::move(r->value);
  }
  std::int64_t u8() { return take(rd_u8); }
  std::int64_t u16() { return take(rd_u16); }
  std::int64_t u32() { return take(rd_u32); }
  std::int64_t i32() { return take(rd_i32); }
  std::int64_t i64() { return take(rd_i64); }
  double f64() { return take(rd_f64); }
  bool flag() { return u8() != 0; }
  std::string str() { return take(rd_str32); }
  // A u8 presence flag, then the value when it is set.
  std::optional<double> opt_f64() { return u8() != 0 ? std::optional(f64()) : std::nullopt; }
  std::optional<std::string> opt_str() { return u8() != 0 ? std::optional(str()) : std::nullopt; }
  // Consumes the exact bytes m, or fails without consuming.
  bool magic(std::string_view m) {
    if (!ok_ || off_ > b_.size() || b_.size() - off_ < m.size() || b_.substr(off_, m.size()) != m) return false;
    off_ += m.size();
    return true;
  }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  bool at_end() const { return off_ >= b_.size(); }
  std::size_t off() const { return off_; }

  template <class T>
  std::optional<Read<T>> done(T v) {
    if (!ok_) return std::nullopt;
    return Read<T>{std::move(v), off_};
  }

 private:
  std::string_view b_;
  std::size_t off_;
  bool ok_ = true;
};

}  // namespace Mox_proto
