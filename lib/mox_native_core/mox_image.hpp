#pragma once
// Decoding of PNG, baseline JPEG, BMP, TGA and PNM images to 8-bit RGBA, shrunk to fit a box.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
// Returns width × height × 4 bytes (red, green, blue, alpha; rows from the top) allocated with
// malloc, to be released with free, or null when the bytes are not a decodable image. A maximum of 0
// (or less) leaves that axis unlimited; the image is only ever shrunk.
uint8_t* mox_image_decode_rgba(const uint8_t* data, size_t len, int max_w, int max_h, int* out_w,
                               int* out_h);
}

namespace Mox_native_core::Image {

struct Rgba_image {
  int width = 0;
  int height = 0;
  std::string rgba;  // width × height × 4 bytes
};

inline constexpr int default_max_width = 560;
inline constexpr int default_max_height = 420;

std::optional<Rgba_image> decode_rgba(std::string_view bytes, int max_width = default_max_width,
                                      int max_height = default_max_height);

}  // namespace Mox_native_core::Image
