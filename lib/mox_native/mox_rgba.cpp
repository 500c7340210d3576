// RGBA image blits through one 4096 x 4096 atlas: the upper half is a cache keyed by image content,
// the lower half a scratch area refilled every frame.
#include "mox_native/win_internal.hpp"

#include <algorithm>
#include <new>

using namespace mox_native_detail;

namespace {

constexpr uint32_t kMaxSource = 16384;
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull, kFnvPrime = 0x100000001b3ull;

uint64_t fnv1a64_mix(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

uint64_t image_key(uint32_t width, uint32_t height, const uint8_t* px) {
  uint64_t dims = (uint64_t(width) << 32) | height;
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = uint8_t(dims >> (8 * i));
  uint64_t h = fnv1a64_mix(kFnvBasis, le, sizeof le);
  h = fnv1a64_mix(h, px, size_t(width) * height * 4);
  return h ? h : 1;
}

uint32_t home_slot(uint64_t key) {
  uint64_t k = key ^ (key >> 33);
  return (uint32_t(k) * 0xED558CCDu) & (kRgbaCacheEntries - 1);
}

// Shelf placement with a 2-texel gap; false when the image does not fit above `limit_y`.
bool place(uint32_t& x, uint32_t& y, uint32_t& row_h, uint32_t width, uint32_t height, uint32_t limit_y, uint32_t& u,
           uint32_t& v) {
  if (x + width + 2 > kRgbaAtlasSize) {
    x = 1;
    y += row_h + 2;
    row_h = 0;
  }
  if (y + height + 2 > limit_y) return false;
  u = x;
  v = y;
  x += width + 2;
  row_h = std::max(row_h, height);
  return true;
}

}  // namespace

namespace mox_native_detail {

void rgba_reset_all(mox_desktop_win* w) {
  w->rgba_static_x = 1;
  w->rgba_static_y = 1;
  w->rgba_static_row_h = 0;
  for (auto& e : w->rgba_cache) e.occupied = 0;
  w->rgba_static_reset_pending = 0;
  rgba_frame_start(w);
}

bool rgba_alloc_frame_region(mox_desktop_win* w, uint32_t width, uint32_t height, uint32_t& u, uint32_t& v) {
  if (width > kRgbaMaxW || height > kRgbaMaxH) return false;
  if (w->rgba_cur_y < kRgbaCacheRows) {
    w->rgba_cur_x = 1;
    w->rgba_cur_y = kRgbaCacheRows;
    w->rgba_row_h = 0;
  }
  return place(w->rgba_cur_x, w->rgba_cur_y, w->rgba_row_h, width, height, kRgbaAtlasSize, u, v);
}

void rgba_uv_rect(mox_gpu_inst_t* in, uint32_t u, uint32_t v, uint32_t width, uint32_t height, int pw, int ph) {
  // A half-texel inset keeps linear sampling inside the image's own texels.
  float du = pw > 0 ? float(width) * 0.5f / float(pw) : float(width) * 0.5f;
  float dv = ph > 0 ? float(height) * 0.5f / float(ph) : float(height) * 0.5f;
  constexpr float inv = 1.0f / float(kRgbaAtlasSize);
  in->extra[0] = (float(u) + du) * inv;
  in->extra[1] = (float(v) + dv) * inv;
  in->extra[2] = (float(u + width) - du) * inv;
  in->extra[3] = (float(v + height) - dv) * inv;
}

void rgba_frame_start(mox_desktop_win* w) {
  w->rgba_cur_x = 1;
  w->rgba_cur_y = kRgbaCacheRows;
  w->rgba_row_h = 0;
}

}  // namespace mox_native_detail

void mox_win_blit_rgba(mox_desktop_win* w, int dx, int dy, int dw, int dh, int sw, int sh, const uint8_t* rgba,
                       size_t len) {
  if (!w || !rgba || dw <= 0 || dh <= 0 || sw < 1 || sh < 1 || uint32_t(sw) > kMaxSource || uint32_t(sh) > kMaxSource)
    return;
  // Both sides are at most 16384, so the product fits without overflow.
  if (len < size_t(sw) * size_t(sh) * 4) return;
  int px0 = to_phys_px(w, dx), px1 = to_phys_px(w, double(dx) + dw);
  int py0 = to_phys_px(w, dy), py1 = to_phys_px(w, double(dy) + dh);
  if (outside_clip(w, px0, py0, px1, py1)) return;

  uint32_t width = uint32_t(sw), height = uint32_t(sh);
  const uint8_t* px = rgba;
  std::vector<uint8_t> scaled;
  if (width > kRgbaMaxW || height > kRgbaMaxH) {
    double c = std::min(double(kRgbaMaxW) / width, double(kRgbaMaxH) / height);
    // The side that limits the factor must come out at its full limit: 8000 x (4092 / 8000) is
    // 4091.99.. in binary floating point, so the product gets a hair of slack before truncation.
    constexpr double slack = 1e-7;
    uint32_t nw = std::min(kRgbaMaxW, std::max(1u, uint32_t(width * c + slack)));
    uint32_t nh = std::min(kRgbaMaxH, std::max(1u, uint32_t(height * c + slack)));
    try {
      scaled.resize(size_t(nw) * nh * 4);
    } catch (const std::bad_alloc&) {
      return;
    }
    for (uint32_t y = 0; y < nh; ++y) {
      size_t sy = size_t(y) * height / nh;
      for (uint32_t x = 0; x < nw; ++x) {
        size_t sx = size_t(x) * width / nw;
        std::copy_n(&rgba[(sy * width + sx) * 4], 4, &scaled[(size_t(y) * nw + x) * 4]);
      }
    }
    width = nw;
    height = nh;
    px = scaled.data();
  }

  uint64_t key = image_key(width, height, px);
  uint32_t home = home_slot(key);
  uint32_t u = 0, v = 0;
  bool hit = false;
  int free_at = -1;
  for (uint32_t i = 0; i < kRgbaCacheEntries; ++i) {
    const auto& e = w->rgba_cache[(home + i) % kRgbaCacheEntries];
    if (!e.occupied) {
      free_at = int((home + i) % kRgbaCacheEntries);
      break;
    }
    if (e.key == key && e.w == width && e.h == height) {
      u = e.u;
      v = e.v;
      hit = true;
      break;
    }
  }
  if (!hit) {
    if (w->rgba_static_x == 0) {
      w->rgba_static_x = 1;
      w->rgba_static_y = 1;
      w->rgba_static_row_h = 0;
    }
    bool cached = false;
    if (!w->rgba_static_reset_pending) {
      cached = place(w->rgba_static_x, w->rgba_static_y, w->rgba_static_row_h, width, height, kRgbaCacheRows, u, v);
    }
    if (cached) {
      auto& e = w->rgba_cache[free_at >= 0 ? uint32_t(free_at) : home];
      e = {key, uint16_t(u), uint16_t(v), uint16_t(width), uint16_t(height), 1};
    } else {
      // The cached half overflowed: this and every later miss of the frame use the scratch half,
      // and the cached half is wiped at the next frame start.
      w->rgba_static_reset_pending = 1;
      if (!rgba_alloc_frame_region(w, width, height, u, v)) return;
    }
    mox_wgpu_upload_tex2d(w->queue, w->rgba_tex, u, v, width, height, 4, px);
    ++w->rgba_upload_count;
  }

  mox_gpu_inst_t* in = alloc_inst(w);
  if (!in) return;
  in->bounds[0] = float(px0);
  in->bounds[1] = float(py0);
  in->bounds[2] = float(px1);
  in->bounds[3] = float(py1);
  in->params[0] = float(MOX_INST_IMAGE);
  rgba_uv_rect(in, u, v, width, height, px1 - px0, py1 - py0);
}

uint64_t mox_win_rgba_upload_count(const mox_desktop_win* w) { return w ? w->rgba_upload_count : 0; }
