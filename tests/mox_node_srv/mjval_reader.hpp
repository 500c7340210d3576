/*
 * Decodes one MJVAL value into text. Each value is a tag byte followed by its payload, with
 * numbers, lengths and counts in little-endian order; lists and tables recurse. The methods share
 * one read position, and any shortfall passes up as an empty optional, which the show functions
 * turn into "<malformed>".
 */
#pragma once
// An MJVAL reader for tests, independent of the writers under test: one value printed as
// {:key value ...}, [a b], "text", 12, 1.50, true.

#include <bit>
#include <cstdint>
#include <format>
#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/janet_ctl/ctl_server.hpp"

namespace mjval_test {

// Nothing when the bytes are not exactly one well-formed value.
class Reader {
 public:
  // Only a view is kept, so the bytes must outlive the reader.
  explicit Reader(std::string_view b) : b_(b) {}
  std::optional<std::string> whole() {
    auto v = value(0);
    // Bytes left over after the value count as malformed.
    if (!v || pos_ != b_.size()) return std::nullopt;
    return v;
  }

 private:
  std::optional<std::uint64_t> le(std::size_t n) {
    if (b_.size() - pos_ < n) return std::nullopt;
    std::uint64_t v = 0;
    // The cast to unsigned keeps a byte of 0x80 or more from spreading sign bits over the higher
    // ones.
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(static_cast<unsigned char>(b_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  std::optional<std::string> bytes() {
    auto n = le(4);
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    auto s = std::string(b_.substr(pos_, *n));
    pos_ += *n;
    return s;
  }
  std::optional<std::string> value(int depth) {
    // The depth limit stops deeply nested input from exhausting the stack.
    if (pos_ >= b_.size() || depth > 16) return std::nullopt;
    switch (static_cast<unsigned char>(b_[pos_++])) {
      case 0: return "nil";
      case 1: return "false";
      case 2: return "true";
      case 3: {
        auto v = le(8);
        if (!v) return std::nullopt;
        return std::to_string(static_cast<std::int64_t>(*v));
      }
      case 4: {
        auto v = le(8);
        if (!v) return std::nullopt;
        return std::format("{:.2f}", std::bit_cast<double>(*v));
      }
      case 5: {
        auto s = bytes();
        if (!s) return std::nullopt;
        return "\"" + *s + "\"";
      }
      case 6: {
        auto s = bytes();
        if (!s) return std::nullopt;
        return ":" + *s;
      }
      case 7:
      case 8: {
        // The tag is the byte just consumed; it has to be read before the count moves the
        // position.
        bool table = b_[pos_ - 1] == 8;
        auto n = le(4);
        if (!n) return std::nullopt;
        std::string out = table ? "{" : "[";
        // A table of n pairs holds 2n values, keys and values alternating.
        for (std::uint64_t i = 0; i < *n * (table ? 2 : 1); ++i) {
          auto v = value(depth + 1);
          if (!v) return std::nullopt;
          out += (i ? " " : "") + *v;
        }
        return out + (table ? "}" : "]");
      }
      default: return std::nullopt;
    }
  }
  std::string_view b_;
  std::size_t pos_ = 0;
};

inline std::string show(const std::string& bytes) { return Reader(bytes).whole().value_or("<malformed>"); }

inline std::string show(const Janet_ctl::Handler_result& r) { return r ? show(*r) : "<error " + r.error() + ">"; }

}  // namespace mjval_test
