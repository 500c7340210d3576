// The simdutf entry points mox uses, over the scalar kernels that simdutf's own headers carry.
// Debian ships simdutf as a shared library only; a statically linked node takes these instead.
// They give the same answers as the vector kernels, at scalar speed.
#include <simdutf.h>
#include <simdutf/scalar/utf8.h>

#include <cstring>

namespace simdutf {

bool validate_utf8(const char* buf, size_t len) noexcept { return scalar::utf8::validate(buf, len); }

size_t count_utf8(const char* input, size_t length) noexcept {
  return scalar::utf8::count_code_points(input, length);
}

namespace detail {

const char* find(const char* start, const char* end, char character) noexcept {
  if (start == end) return end;
  const void* p = std::memchr(start, static_cast<unsigned char>(character), static_cast<size_t>(end - start));
  return p ? static_cast<const char*>(p) : end;
}

const char16_t* find(const char16_t* start, const char16_t* end, char16_t character) noexcept {
  for (; start != end; ++start)
    if (*start == character) return start;
  return end;
}

}  // namespace detail

}  // namespace simdutf
