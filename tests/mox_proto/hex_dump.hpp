#pragma once
// Bytes as hex digits, for expected wire layouts written readably and for failure messages.

#include <string>
#include <string_view>

namespace hex_dump {

enum class Digits { lower, upper };

// Two digits a byte, sep between bytes.
inline std::string hex(std::string_view b, Digits digits = Digits::lower, std::string_view sep = "") {
  const char* d = digits == Digits::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += sep;
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace hex_dump
