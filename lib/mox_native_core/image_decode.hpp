#pragma once
// Shared by the format decoders behind mox_image_decode_rgba; not part of the public interface.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace mox_image_detail {

struct Free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
// Pixel buffers are malloc'd because the C entry point hands them to callers that free() them.
using Rgba_buf = std::unique_ptr<uint8_t[], Free_deleter>;

inline constexpr int max_side = 8192;
inline constexpr int64_t max_pixels = 20'000'000;

// The big-endian 16-bit number at p, as both formats store their sizes.
inline unsigned be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

inline bool dims_ok(int64_t w, int64_t h) {
  return w >= 1 && h >= 1 && w <= max_side && h <= max_side && w * h <= max_pixels;
}

// Only called with dimensions that passed dims_ok, so the size cannot overflow.
inline Rgba_buf alloc_rgba(int w, int h) {
  return Rgba_buf(static_cast<uint8_t*>(std::malloc(size_t(w) * size_t(h) * 4)));
}

Rgba_buf decode_png_rgba(const uint8_t* data, size_t len, int* out_w, int* out_h);
Rgba_buf decode_jpeg_rgba(const uint8_t* data, size_t len, int* out_w, int* out_h);
Rgba_buf decode_bmp_rgba(const uint8_t* data, size_t len, int* out_w, int* out_h);
Rgba_buf decode_tga_rgba(const uint8_t* data, size_t len, int* out_w, int* out_h);
Rgba_buf decode_pnm_rgba(const uint8_t* data, size_t len, int* out_w, int* out_h);

struct Size {
  int w, h;
};
// The box-fit size; a limit of 0 or less is no limit.
Size fit_size(int w, int h, int max_w, int max_h);
// Box-average shrink of src (w × h) to (tw × th); null on allocation failure.
Rgba_buf downscale_box(const uint8_t* src, int w, int h, int tw, int th);

}  // namespace mox_image_detail
