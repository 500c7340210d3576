// MJVAL comes from the control server: the decoder must take any bytes without crashing or
// reading past them, and whatever it reads must encode to bytes it reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mox_native_core/janet_mjval.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A runtime of its own per input: nothing one input interned or left over reaches the next.
  if (janet_init() != 0) std::abort();
  auto v = Janet_mjval::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v) {
    const auto once = Janet_mjval::encode(*v);
    if (!Janet_mjval::decode(once)) std::abort();
  }
  janet_deinit();
  return 0;
}
