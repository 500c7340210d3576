/*
 * Prints an MJVAL value by reading a tag, then its payload, and recursing into lists and tables.
 * Each read advances a shared offset, and input that ends early or has an unknown tag throws,
 * which fails the calling test.
 */
#pragma once
// MJVAL answers printed the way Janet prints them, so that tests compare whole tables as text:
// {:k v ...} and [a b].

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <format>
#include <stdexcept>
#include <string>
#include <string_view>

struct Mj_reader {
  std::string_view b;
  std::size_t at = 0;
  template <class T>
  T fixed() {
    T v{};
    // Checked before the copy, so a short input never reads past its end.
    if (at + sizeof v > b.size()) throw std::out_of_range("truncated MJVAL");
    // Copies in the machine's own byte order, with no need for alignment.
    std::memcpy(&v, b.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  std::string text() {
    const auto n = fixed<std::uint32_t>();
    if (at + n > b.size()) throw std::out_of_range("truncated MJVAL");
    std::string s(b.substr(at, n));
    at += n;
    return s;
  }
  std::string value() {
    switch (fixed<std::uint8_t>()) {
      case 0: return "nil";
      case 1: return "false";
      case 2: return "true";
      case 3: return std::to_string(fixed<std::int64_t>());
      case 4: return std::format("{}", fixed<double>());
      case 5: return "\"" + text() + "\"";
      case 6: return ":" + text();
      case 7: {
        std::string out = "[";
        for (auto n = fixed<std::uint32_t>(), i = 0u; i < n; ++i) out += (i ? " " : "") + value();
        return out + "]";
      }
      case 8: {
        std::string out = "{";
        for (auto n = fixed<std::uint32_t>(), i = 0u; i < n; ++i) {
          // Key and value are read in separate statements, which fixes their order.
          out += (i ? " " : "") + value();
          out += " " + value();
        }
        return out + "}";
      }
    }
    throw std::invalid_argument("unknown MJVAL tag");
  }
};
inline std::string mj_text(std::string_view b) {
  Mj_reader r{b};
  auto s = r.value();
  // Leftover bytes fail the test, yet the text is still returned.
  EXPECT_EQ(r.at, b.size()) << "trailing bytes";
  return s;
}

