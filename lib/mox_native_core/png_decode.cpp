/*
 * Decodes a PNG held in memory to 8-bit RGBA. read_chunks checks the header and gathers the
 * palette, transparency and compressed pieces into a Png_state; the pieces are then inflated as
 * one stream. Each row is unfiltered in place, using the row above it in the same pass, and a
 * Converter then writes its pixels to their final positions. Interlaced and plain images share
 * this loop, a plain one being a single pass. A null result means failure, and the size outputs
 * are set only on success.
 */
#include "mox_native_core/image_decode.hpp"
#include "mox_native_core/inflate.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mox_image_detail {
namespace {

// Slightly above the real DEFLATE limit, so the cap does not undercut a stream that expands that
// far. With 1000 compressed bytes the first buffer is at most (1000 + 4096) * 1040 = 5299840
// bytes.
constexpr size_t max_deflate_ratio = 1040;
constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

uint32_t be32(const uint8_t* p) {
  // The casts come before the shifts because a byte promoted to int could be shifted into the sign
  // bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// What the chunks say about the image. The idat entries point into the caller's data and own
// nothing, so that data must outlive this state.
struct Png_state {
  uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
  bool interlaced = false;
  bool have_header = false;
  uint8_t palette[256][3] = {};
  int palette_len = 0;
  uint8_t alpha[256];
  bool trns = false;
  // The transparent colour as raw samples at the image's own depth, so it is compared before any
  // scaling to 8 bits.
  unsigned key_grey = 0, key_r = 0, key_g = 0, key_b = 0;
  std::vector<std::pair<const uint8_t*, size_t>> idat;
  size_t idat_len = 0;

  // Palette entries that a short tRNS chunk does not reach stay opaque.
  Png_state() { std::memset(alpha, 255, sizeof alpha); }

  int channels() const {
    switch (colour) {
      case 2: return 3;
      case 4: return 2;
      case 6: return 4;
      // Grey (0) and palette (3) have one sample per pixel; depth_ok has refused other values by
      // the time this is used.
      default: return 1;
    }
  }
};

// Later code relies on these pairs: Converter unpacks samples smaller than a byte for colours 0
// and 3 alone, and unfilter_row knows just the pixel sizes they produce.
bool depth_ok(int colour, int depth) {
  switch (colour) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// Walks the chunks up to IEND or until fewer than 12 bytes remain. The caller has checked that len
// exceeds the 8-byte signature, so len - pos cannot wrap, and the length test below keeps pos
// within len. Unknown chunks are skipped.
bool read_chunks(const uint8_t* data, size_t len, Png_state& st) {
  size_t pos = 8;
  while (len - pos >= 12) {
    // Held in 64 bits so that clen + 12 cannot wrap for a huge length.
    const uint64_t clen = be32(data + pos);
    const uint8_t* type = data + pos + 4;
    if (clen + 12 > len - pos) return false;
    const uint8_t* body = data + pos + 8;
    // The 12 bytes are the length, type and checksum fields, 4 bytes each.
    pos += size_t(clen) + 12;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (clen < 13) return false;
      st.width = be32(body);
      st.height = be32(body + 4);
      st.depth = body[8];
      st.colour = body[9];
      // The last three header bytes are the compression and filter methods, where 0 is the one
      // defined value, and the interlace method, 0 or 1.
      if (!dims_ok(st.width, st.height) || !depth_ok(st.colour, st.depth) || body[10] != 0 ||
          body[11] != 0 || body[12] > 1)
        return false;
      st.interlaced = body[12] == 1;
      st.have_header = true;
    } else if (std::memcmp(type, "PLTE", 4) == 0) {
      // Capped at the table's 256 entries, and a trailing partial entry is dropped.
      st.palette_len = int(clen / 3 > 256 ? 256 : clen / 3);
      std::memcpy(st.palette, body, size_t(st.palette_len) * 3);
    } else if (std::memcmp(type, "tRNS", 4) == 0) {
      // The layout of this chunk depends on the colour type, so it relies on the header having
      // been read.
      if (st.colour == 3) {
        std::memcpy(st.alpha, body, clen > 256 ? 256 : size_t(clen));
        st.trns = true;
      } else if (st.colour == 0 && clen >= 2) {
        st.key_grey = be16(body);
        st.trns = true;
      } else if (st.colour == 2 && clen >= 6) {
        st.key_r = be16(body);
        st.key_g = be16(body + 2);
        st.key_b = be16(body + 4);
        st.trns = true;
      }
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      if (clen > 0) {
        st.idat.emplace_back(body, size_t(clen));
        st.idat_len += size_t(clen);
      }
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
  }
  // A palette image without a palette is refused, and the caller may use idat[0] because at least
  // one non-empty piece exists.
  return st.have_header && st.idat_len > 0 && (st.colour != 3 || st.palette_len > 0);
}

// A grid of pixels: the first one's column and row, then the distance between columns and between
// rows.
struct Pass {
  uint32_t x0, y0, dx, dy;
};
// Together the passes cover each pixel once: in an 8 by 8 image they hold 1, 1, 2, 4, 8, 16 and 32
// pixels, 64 in all.
constexpr Pass adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr Pass whole = {0, 0, 1, 1};

// The predictor nearest to left + above − upper-left, ties going to left, then above; written
// without branches because it runs once per byte of most photographs.
inline int paeth(int a, int b, int c) {
  // These are the distances from a + b - c to a, b and c, simplified. For a = 10, b = 20, c = 15
  // they are 5, 5 and 0, so c is chosen.
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int ab = pb < pa ? b : a;
  const int pab = pb < pa ? pb : pa;
  return pc < pab ? c : ab;
}

// Rows are whole filter units long except at depths below 8, where the unit is one byte.
template <size_t Unit>
bool unfilter_row_fixed(int ft, uint8_t* cur, const uint8_t* prev, size_t n) {
  switch (ft) {
    case 0: return true;
    case 1:
      // The first unit has no left neighbour, which counts as zero, so it is left as it is.
      for (size_t i = Unit; i < n; ++i) cur[i] = uint8_t(cur[i] + cur[i - Unit]);
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) cur[i] = uint8_t(cur[i] + prev[i]);
      return true;
    case 3: {
      if (n < Unit) return true;
      int a[Unit];
      // With a left neighbour of zero the average is half the byte above.
      for (size_t k = 0; k < Unit; ++k) a[k] = cur[k] = uint8_t(cur[k] + (prev[k] >> 1));
      for (size_t i = Unit; i + Unit <= n; i += Unit)
        for (size_t k = 0; k < Unit; ++k) a[k] = cur[i + k] = uint8_t(cur[i + k] + ((a[k] + prev[i + k]) >> 1));
      return true;
    }
    case 4: {
      if (n < Unit) return true;
      int a[Unit], c[Unit];
      for (size_t k = 0; k < Unit; ++k) {
        c[k] = prev[k];
        // With left and upper-left both zero, the Paeth predictor is the byte above.
        a[k] = cur[k] = uint8_t(cur[k] + prev[k]);
      }
      for (size_t i = Unit; i + Unit <= n; i += Unit)
        for (size_t k = 0; k < Unit; ++k) {
          const int b = prev[i + k];
          a[k] = cur[i + k] = uint8_t(cur[i + k] + paeth(a[k], b, c[k]));
          // The byte above this one is the upper-left neighbour of the next unit.
          c[k] = b;
        }
      return true;
    }
    default: return false;
  }
}

// Picks the version compiled for the pixel size. Valid colour and depth pairs give units of 1, 2,
// 3, 4, 6 or 8 bytes, so the default case is 8.
bool unfilter_row(int ft, uint8_t* cur, const uint8_t* prev, size_t n, size_t unit) {
  switch (unit) {
    case 1: return unfilter_row_fixed<1>(ft, cur, prev, n);
    case 2: return unfilter_row_fixed<2>(ft, cur, prev, n);
    case 3: return unfilter_row_fixed<3>(ft, cur, prev, n);
    case 4: return unfilter_row_fixed<4>(ft, cur, prev, n);
    case 6: return unfilter_row_fixed<6>(ft, cur, prev, n);
    default: return unfilter_row_fixed<8>(ft, cur, prev, n);
  }
}

// Writes `count` pixels of one unfiltered row to dst, `step` pixels apart.
class Converter {
 public:
  // Fills the table from the palette; indexes past its end become opaque black rather than reading
  // stale entries. For grey below 16 bits the entries in use are then overwritten.
  explicit Converter(const Png_state& st) : st_(st) {
    for (int i = 0; i < 256; ++i) {
      uint8_t* e = lut_[i];
      if (i < st.palette_len) {
        e[0] = st.palette[i][0];
        e[1] = st.palette[i][1];
        e[2] = st.palette[i][2];
        e[3] = st.alpha[i];
      } else {
        e[0] = e[1] = e[2] = 0;
        e[3] = 255;
      }
    }
    if (st.colour == 0 && st.depth < 16) {
      const unsigned m = (1u << st.depth) - 1;
      for (unsigned v = 0; v <= m; ++v) {
        uint8_t* e = lut_[v];
        // Scales to 0..255 with rounding: at depth 2 the value 1 gives (255 + 1) / 3 = 85, and 3
        // gives 255.
        e[0] = e[1] = e[2] = uint8_t((v * 255 + m / 2) / m);
        e[3] = st.trns && v == (st.key_grey & 0xff) ? 0 : 255;
      }
    }
  }

  // Needs count to be at least 1, because the fast path for colour 2 writes its last pixel
  // unconditionally. The caller skips empty passes.
  void row(const uint8_t* src, uint32_t count, uint8_t* dst, size_t step) const {
    const size_t s4 = step * 4;
    const int d = st_.depth;
    switch (st_.colour) {
      case 0:
      case 3:
        if (d == 16) {
          for (uint32_t i = 0; i < count; ++i, dst += s4, src += 2) {
            // The high byte becomes the output, but the key is compared with all 16 bits, so near
            // shades stay opaque.
            dst[0] = dst[1] = dst[2] = src[0];
            dst[3] = st_.trns && be16(src) == st_.key_grey ? 0 : 255;
          }
        } else if (d == 8) {
          for (uint32_t i = 0; i < count; ++i, dst += s4) std::memcpy(dst, lut_[src[i]], 4);
        } else {
          const unsigned m = (1u << d) - 1;
          for (uint32_t i = 0; i < count; ++i, dst += s4) {
            const size_t bit = size_t(i) * size_t(d);
            // Samples are packed from the high bits down. At depth 2, pixel 5 starts at bit 10:
            // byte 1, shifted right by 8 - 2 - 2 = 4.
            const unsigned v = (src[bit >> 3] >> (8 - d - (bit & 7))) & m;
            std::memcpy(dst, lut_[v], 4);
          }
        }
        return;
      case 2:
        if (d == 8 && !st_.trns && step == 1 && std::endian::native == std::endian::little) {
          // Four bytes from each pixel: its three samples and the next pixel's first, replaced by
          // the alpha. The last pixel would read past the row and is copied on its own.
          for (uint32_t i = 0; i + 1 < count; ++i, dst += 4, src += 3) {
            uint32_t v;
            std::memcpy(&v, src, 4);
            v |= 0xff000000u;
            std::memcpy(dst, &v, 4);
          }
          dst[0] = src[0];
          dst[1] = src[1];
          dst[2] = src[2];
          dst[3] = 255;
        } else if (d == 8) {
          const bool k = st_.trns;
          for (uint32_t i = 0; i < count; ++i, dst += s4, src += 3) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = k && src[0] == (st_.key_r & 0xff) && src[1] == (st_.key_g & 0xff) &&
                             src[2] == (st_.key_b & 0xff)
                         ? 0
                         : 255;
          }
        } else {
          for (uint32_t i = 0; i < count; ++i, dst += s4, src += 6) {
            dst[0] = src[0];
            dst[1] = src[2];
            dst[2] = src[4];
            dst[3] = st_.trns && be16(src) == st_.key_r && be16(src + 2) == st_.key_g &&
                             be16(src + 4) == st_.key_b
                         ? 0
                         : 255;
          }
        }
        return;
      case 4: {
        // Bytes per pixel, and where alpha starts: right after the one-byte or two-byte grey
        // sample.
        const size_t in = d == 8 ? 2 : 4, a = d == 8 ? 1 : 2;
        for (uint32_t i = 0; i < count; ++i, dst += s4, src += in) {
          dst[0] = dst[1] = dst[2] = src[0];
          dst[3] = src[a];
        }
        return;
      }
      default:
        if (d == 8) {
          if (step == 1) {
            std::memcpy(dst, src, size_t(count) * 4);
          } else {
            for (uint32_t i = 0; i < count; ++i, dst += s4, src += 4) std::memcpy(dst, src, 4);
          }
        } else {
          for (uint32_t i = 0; i < count; ++i, dst += s4, src += 8) {
            dst[0] = src[0];
            dst[1] = src[2];
            dst[2] = src[4];
            dst[3] = src[6];
          }
        }
        return;
    }
  }

 private:
  // A reference, so the state must outlive the converter.
  const Png_state& st_;
  uint8_t lut_[256][4];
};

// Bytes in a row, rounded up because each row starts on a byte boundary: 5 pixels of 4 bits take 3
// bytes.
size_t pass_stride(uint32_t pw, size_t bpp) { return (size_t(pw) * bpp + 7) / 8; }

}  // namespace

Rgba_buf decode_png_rgba(const uint8_t* data, size_t len, int* out_w, int* out_h) {
  if (len <= 32 || std::memcmp(data, png_signature, 8) != 0) return nullptr;
  Png_state st;
  if (!read_chunks(data, len, st)) return nullptr;

  const size_t bpp = size_t(st.channels()) * size_t(st.depth);
  // Filters work on whole bytes, so pixels smaller than a byte count as one.
  const size_t unit = (bpp + 7) / 8;
  const size_t stride = pass_stride(st.width, bpp);
  const Pass* passes = st.interlaced ? adam7 : &whole;
  const int npasses = st.interlaced ? 7 : 1;

  // Exactly the filtered bytes the passes need, so a well-formed stream never reallocates.
  size_t need = 0;
  for (int p = 0; p < npasses; ++p) {
    const Pass& ps = passes[p];
    // Small images leave some passes empty, and those have no rows or filter bytes in the stream.
    if (ps.x0 >= st.width || ps.y0 >= st.height) continue;
    // Rounds up: a width of 10 in the first pass gives (10 + 7) / 8 = 2, for columns 0 and 8.
    const uint32_t pw = (st.width - ps.x0 + ps.dx - 1) / ps.dx;
    const uint32_t ph = (st.height - ps.y0 + ps.dy - 1) / ps.dy;
    // One extra byte per row holds its filter type.
    need += size_t(ph) * (pass_stride(pw, bpp) + 1);
  }
  size_t expected = need + 64;
  if (expected < 256) expected = 4096;
  // DEFLATE cannot expand more than about 1032:1, so a tiny stream behind a huge header never gets
  // the header's buffer up front.
  if (expected / max_deflate_ratio > st.idat_len + 4096) expected = (st.idat_len + 4096) * max_deflate_ratio;

  std::vector<uint8_t> joined;
  const uint8_t* z = st.idat[0].first;
  // The compressed stream may be split at any byte, so several pieces are joined before inflating;
  // a single piece is used where it lies.
  if (st.idat.size() > 1) {
    joined.reserve(st.idat_len);
    for (auto [p, n] : st.idat) joined.insert(joined.end(), p, p + n);
    z = joined.data();
  }
  Inflate_result inflated;
  if (!inflate_zlib(z, st.idat_len, expected, inflated)) return nullptr;
  // Too little data would make the row loop read past the end; extra bytes are ignored.
  if (inflated.size < need) return nullptr;

  Rgba_buf out = alloc_rgba(int(st.width), int(st.height));
  std::vector<uint8_t> zero_row(stride, 0);
  if (!out) return nullptr;
  const Converter conv(st);
  uint8_t* buf = inflated.data.get();
  size_t off = 0;
  for (int p = 0; p < npasses; ++p) {
    const Pass& ps = passes[p];
    if (ps.x0 >= st.width || ps.y0 >= st.height) continue;
    const uint32_t pw = (st.width - ps.x0 + ps.dx - 1) / ps.dx;
    const uint32_t ph = (st.height - ps.y0 + ps.dy - 1) / ps.dy;
    const size_t ps_stride = pass_stride(pw, bpp);
    // Each pass is filtered as an image of its own, so its first row sees zeros above. The zero
    // row has the full image's stride, which no pass exceeds.
    const uint8_t* prev = zero_row.data();
    for (uint32_t r = 0; r < ph; ++r) {
      const int ft = buf[off];
      uint8_t* cur = buf + off + 1;
      if (!unfilter_row(ft, cur, prev, ps_stride, unit)) return nullptr;
      const size_t y = ps.y0 + size_t(r) * ps.dy;
      // In the second interlace pass, row 1 lands on image row 8, with pixels at columns 4, 12 and
      // so on.
      conv.row(cur, pw, out.get() + (y * st.width + ps.x0) * 4, ps.dx);
      // The next row needs this one unfiltered, which it now is, in place.
      prev = cur;
      off += ps_stride + 1;
    }
  }
  *out_w = int(st.width);
  *out_h = int(st.height);
  return out;
}

}  // namespace mox_image_detail
