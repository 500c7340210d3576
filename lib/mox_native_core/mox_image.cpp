/*
 * Turns encoded image bytes into tightly packed 8-bit RGBA and shrinks the result to fit optional
 * limits. The C entry point checks its arguments, picks a decoder from the leading bytes, computes
 * the target size and box-averages only when that size differs from the decoded one. The C++
 * wrapper at the end calls that entry point and copies the pixels into a string it returns.
 * Failures, including exhausted memory, come back as null or an empty optional.
 */
#include "mox_native_core/mox_image.hpp"

#include "mox_native_core/image_decode.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace mox_image_detail {

// Limits of zero or less mean no limit, and the image is never enlarged. Width is fitted first,
// then height against the already reduced value: 4000x3000 with limits 1000x500 becomes 1000x750,
// then 667x500. Adding half the divisor rounds to nearest.
Size fit_size(int w, int h, int max_w, int max_h) {
  int64_t tw = w, th = h;
  if (max_w > 0 && tw > max_w) {
    th = (int64_t(max_w) * th + tw / 2) / tw;
    tw = max_w;
  }
  if (max_h > 0 && th > max_h) {
    tw = (tw * max_h + th / 2) / th;
    th = max_h;
  }
  // Extreme shapes can round to zero: 1000x1 limited to width 100 gives height 600 / 1000 = 0,
  // raised to 1 here.
  if (tw < 1) tw = 1;
  if (th < 1) th = 1;
  return {int(tw), int(th)};
}

namespace {

struct Span {
  size_t start, end;
};

// Neighbouring boxes share the source pixel that a fractional boundary cuts.
std::vector<Span> spans(int src, int dst) {
  std::vector<Span> out(static_cast<size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    // Start rounds down and end rounds up, so no source pixel is skipped. For src 5 and dst 2 the
    // spans are [0, 3) and [2, 5), both counting pixel 2.
    size_t s = size_t(int64_t(i) * src / dst);
    size_t e = size_t((int64_t(i + 1) * src + dst - 1) / dst);
    if (e < s + 1) e = s + 1;
    if (e > size_t(src)) e = size_t(src);
    out[size_t(i)] = {s, e};
  }
  return out;
}

}  // namespace

Rgba_buf downscale_box(const uint8_t* src, int w, int h, int tw, int th) {
  Rgba_buf out = alloc_rgba(tw, th);
  if (!out) return nullptr;
  const auto xs = spans(w, tw), ys = spans(h, th);
  std::vector<uint64_t> acc(size_t(tw) * 4);
  for (int dy = 0; dy < th; ++dy) {
    std::fill(acc.begin(), acc.end(), 0);
    const Span ry = ys[size_t(dy)];
    for (size_t y = ry.start; y < ry.end; ++y) {
      const uint8_t* row = src + y * size_t(w) * 4;
      for (int dx = 0; dx < tw; ++dx) {
        const Span rx = xs[size_t(dx)];
        uint64_t r = 0, g = 0, b = 0, a = 0;
        for (size_t x = rx.start; x < rx.end; ++x) {
          r += row[x * 4];
          g += row[x * 4 + 1];
          b += row[x * 4 + 2];
          a += row[x * 4 + 3];
        }
        uint64_t* s = &acc[size_t(dx) * 4];
        s[0] += r;
        s[1] += g;
        s[2] += b;
        s[3] += a;
      }
    }
    uint8_t* dst = out.get() + size_t(dy) * size_t(tw) * 4;
    for (int dx = 0; dx < tw; ++dx) {
      const Span rx = xs[size_t(dx)];
      const uint64_t n = (rx.end - rx.start) * (ry.end - ry.start);
      // n is the number of source pixels summed for this box, and n / 2 makes the division round
      // to nearest.
      for (int c = 0; c < 4; ++c) dst[dx * 4 + c] = uint8_t((acc[size_t(dx) * 4 + size_t(c)] + n / 2) / n);
    }
  }
  return out;
}

namespace {

bool starts_with(const uint8_t* d, size_t len, const char* sig, size_t n) {
  return len >= n && std::memcmp(d, sig, n) == 0;
}

// Reads d[0] and d[1] unchecked, so len must be at least 2; the entry point's minimum of 4 covers
// that.
Rgba_buf decode_any(const uint8_t* d, size_t len, int* w, int* h) {
  if (d[0] == 0x89 && starts_with(d + 1, len - 1, "PNG", 3))
    return len < 8 ? nullptr : decode_png_rgba(d, len, w, h);
  if (d[0] == 0xff && d[1] == 0xd8) return decode_jpeg_rgba(d, len, w, h);
  if (d[0] == 'B' && d[1] == 'M') return decode_bmp_rgba(d, len, w, h);
  if (d[0] == 'P' && (d[1] == '2' || d[1] == '3' || d[1] == '5' || d[1] == '6'))
    return decode_pnm_rgba(d, len, w, h);
  // TGA has no signature: whatever is nothing else is tried as one, and its header checks refuse
  // most other data.
  return decode_tga_rgba(d, len, w, h);
}

}  // namespace
}  // namespace mox_image_detail

extern "C" uint8_t* mox_image_decode_rgba(const uint8_t* data, size_t len, int max_w, int max_h,
                                          int* out_w, int* out_h) {
  using namespace mox_image_detail;
  if (!data || !out_w || !out_h || len < 4) return nullptr;
  // Working vectors may throw on exhausted memory; a C caller gets null like any other failure.
  try {
    int w = 0, h = 0;
    Rgba_buf img = decode_any(data, len, &w, &h);
    if (!img) return nullptr;
    const Size t = fit_size(w, h, max_w, max_h);
    if (t.w != w || t.h != h) {
      // The source buffer stays owned by img until the call has returned, and only then is
      // replaced.
      img = downscale_box(img.get(), w, h, t.w, t.h);
      if (!img) return nullptr;
    }
    *out_w = t.w;
    *out_h = t.h;
    // Ownership passes to the caller here.
    return img.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace Mox_native_core::Image {

std::optional<Rgba_image> decode_rgba(std::string_view bytes, int max_width, int max_height) {
  int w = 0, h = 0;
  // px takes over the returned buffer, so it is released on every path below, even if the copy
  // throws.
  mox_image_detail::Rgba_buf px(mox_image_decode_rgba(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                      bytes.size(), max_width > 0 ? max_width : 0,
                                                      max_height > 0 ? max_height : 0, &w, &h));
  if (!px) return std::nullopt;
  try {
    Rgba_image img{w, h, {}};
    img.rgba.assign(reinterpret_cast<const char*>(px.get()), size_t(w) * size_t(h) * 4);
    return img;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace Mox_native_core::Image
