#pragma once
// The zlib/DEFLATE inflater behind the PNG decoder.

#include "mox_native_core/image_decode.hpp"

#include <cstddef>
#include <cstdint>

namespace mox_image_detail {

// No PNG within the pixel limits needs more: 20,000,000 pixels × 8 bytes plus a filter byte per row.
inline constexpr size_t inflate_cap = 160'065'536;

struct Inflate_result {
  Rgba_buf data;  // malloc'd; capacity at least size
  size_t size = 0;
};

// Inflates a zlib stream into a buffer first sized `expected` bytes (grown by doubling up to
// inflate_cap). The checksum after the last block is not read. False on any damage.
bool inflate_zlib(const uint8_t* in, size_t n, size_t expected, Inflate_result& out);

}  // namespace mox_image_detail
