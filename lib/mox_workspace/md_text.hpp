#pragma once
// Code-point counting for table widths, as simdutf counts them; invalid UTF-8 counts its bytes.

#include <simdutf.h>

#include <cstddef>
#include <string_view>

namespace mox_workspace::detail {

inline std::size_t utf8_codepoints(std::string_view s) {
  if (!simdutf::validate_utf8(s.data(), s.size())) return s.size();
  return simdutf::count_utf8(s.data(), s.size());
}

}  // namespace mox_workspace::detail
