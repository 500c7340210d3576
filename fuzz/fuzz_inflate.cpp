// Untrusted bytes straight into the zlib/DEFLATE inflater, with a small first estimate so that
// output growth is exercised as well.
#include "mox_native_core/inflate.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox_image_detail::Inflate_result out;
  if (mox_image_detail::inflate_zlib(data, size, 64, out) && out.size > 0) {
    volatile uint8_t sink = out.data[out.size - 1];
    (void)sink;
  }
  return 0;
}
