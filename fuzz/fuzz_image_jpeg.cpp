// Untrusted bytes into the image decoder; seeded with baseline, progressive and restart-interval JPEGs.
#include "mox_native_core/mox_image.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int w = 0, h = 0;
  uint8_t* p = mox_image_decode_rgba(data, size, 0, 0, &w, &h);
  if (p) {
    // Touch the whole buffer so that a short allocation shows up.
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < size_t(w) * size_t(h) * 4; i += 4096) sink = sink ^ p[i];
    sink = sink ^ p[size_t(w) * size_t(h) * 4 - 1];
    std::free(p);
  }
  return 0;
}
