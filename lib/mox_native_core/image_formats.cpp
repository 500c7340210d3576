// BMP, TGA and PNM: the formats simple enough to read without a separate stage.
#include "mox_native_core/image_decode.hpp"

#include <bit>
#include <cstring>

namespace mox_image_detail {
namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
unsigned le16(const uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

// The position of the mask's lowest set bit: 0x00ff0000 gives 16. A zero mask gives 0, since
// countr_zero would answer 32 and shifting a 32-bit value that far is undefined.
unsigned mask_shift(uint32_t m) { return m == 0 ? 0 : unsigned(std::countr_zero(m)); }

}  // namespace

Rgba_buf decode_bmp_rgba(const uint8_t* d, size_t len, int* out_w, int* out_h) {
  // The fixed header fields read below all lie within these 54 bytes.
  if (len < 54) return nullptr;
  const uint32_t offset = le32(d + 10);
  const uint32_t info = le32(d + 14);
  const int64_t w = int32_t(le32(d + 18));
  const int64_t h_raw = int32_t(le32(d + 22));
  const unsigned bits = le16(d + 28);
  const uint32_t comp = le32(d + 30);
  if (offset >= len || info < 40 || w < 1 || h_raw == 0 || (bits != 24 && bits != 32) ||
      (comp != 0 && comp != 3))
    return nullptr;
  const bool top_down = h_raw < 0;
  // A negative height marks rows stored from the top down. Held in 64 bits, even the lowest 32-bit
  // value can be negated without overflow, and dims_ok then refuses it.
  const int64_t h = top_down ? -h_raw : h_raw;
  if (!dims_ok(w, h)) return nullptr;

  // Shifts for pixels stored as blue, green, red, alpha and read as one little-endian number; the
  // masks of a file with compression 3 replace them.
  unsigned sr = 16, sg = 8, sb = 0, sa = 24;
  bool use_alpha = bits == 32;
  if (comp == 3 && len > 65) {
    sr = mask_shift(le32(d + 54));
    sg = mask_shift(le32(d + 58));
    sb = mask_shift(le32(d + 62));
    // An alpha mask counts only if the info header is long enough to contain it and the bytes are
    // there; otherwise the picture is opaque.
    const uint32_t am = len >= 70 && info >= 56 ? le32(d + 66) : 0;
    sa = mask_shift(am);
    use_alpha = am != 0;
  }
  const size_t bpp = bits / 8;
  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes, stored as 16.
  const size_t row_bytes = (size_t(w) * bpp + 3) & ~size_t(3);
  // Dividing the bytes left by the row size avoids a product. The last row must have its padding
  // too.
  if ((len - offset) / row_bytes < size_t(h)) return nullptr;

  Rgba_buf out = alloc_rgba(int(w), int(h));
  if (!out) return nullptr;
  bool any_alpha = false;
  for (int64_t y = 0; y < h; ++y) {
    // Output runs from the top down, so for a bottom-up file of 3 rows, output row 0 comes from
    // stored row 2.
    const uint8_t* src = d + offset + size_t(top_down ? y : h - 1 - y) * row_bytes;
    uint8_t* dst = out.get() + size_t(y) * size_t(w) * 4;
    if (bits == 24) {
      for (int64_t x = 0; x < w; ++x, src += 3, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    } else {
      for (int64_t x = 0; x < w; ++x, src += 4, dst += 4) {
        const uint32_t v = le32(src);
        dst[0] = uint8_t(v >> sr);
        dst[1] = uint8_t(v >> sg);
        dst[2] = uint8_t(v >> sb);
        dst[3] = use_alpha ? uint8_t(v >> sa) : 255;
        any_alpha |= dst[3] != 0;
      }
    }
  }
  // Many writers leave the fourth byte of plain 32-bit files at zero; such a picture is meant opaque.
  if (bits == 32 && comp == 0 && !any_alpha) {
    const size_t n = size_t(w) * size_t(h);
    for (size_t i = 0; i < n; ++i) out[i * 4 + 3] = 255;
  }
  *out_w = int(w);
  *out_h = int(h);
  return out;
}

Rgba_buf decode_tga_rgba(const uint8_t* d, size_t len, int* out_w, int* out_h) {
  if (len < 18) return nullptr;
  const unsigned id_len = d[0], cmap = d[1], type = d[2];
  const int w = int(le16(d + 12)), h = int(le16(d + 14));
  const unsigned bits = d[16], desc = d[17];
  if (cmap != 0) return nullptr;
  const bool grey = type == 3 || type == 11;
  const bool rle = type == 10 || type == 11;
  if (type != 2 && type != 3 && !rle) return nullptr;
  if (grey ? bits != 8 : (bits != 24 && bits != 32)) return nullptr;
  if (!dims_ok(w, h)) return nullptr;
  // The pixels follow the 18-byte header and an identification field of id_len bytes.
  size_t pos = 18 + size_t(id_len);
  if (pos > len) return nullptr;
  const size_t bpp = bits / 8;
  const size_t npix = size_t(w) * size_t(h);
  // A packet covers at most 128 pixels with at least one stored pixel, so a file shorter than that
  // cannot hold the image and is refused before the pixels are allocated.
  const size_t min_bytes = rle ? (npix + 127) / 128 * (1 + bpp) : npix * bpp;
  // For 300 run-length pixels of 3 bytes the minimum is 3 packets of 4 bytes, 12 in all. The
  // subtraction cannot wrap, because pos was checked against len.
  if (len - pos < min_bytes) return nullptr;

  Rgba_buf out = alloc_rgba(w, h);
  if (!out) return nullptr;
  const bool top_left = desc & 0x20;
  // Writes the n-th pixel in file order. In a bottom-up image 4 wide and 3 high, pixel 9 is row 2,
  // column 1, and lands in output row 0.
  auto put = [&](size_t n, const uint8_t* px) {
    const size_t row = n / size_t(w), col = n % size_t(w);
    const size_t y = top_left ? row : size_t(h) - 1 - row;
    uint8_t* dst = out.get() + (y * size_t(w) + col) * 4;
    if (grey) {
      dst[0] = dst[1] = dst[2] = px[0];
      dst[3] = 255;
    } else {
      dst[0] = px[2];
      dst[1] = px[1];
      dst[2] = px[0];
      dst[3] = bpp == 4 ? px[3] : 255;
    }
  };
  if (!rle) {
    for (size_t n = 0; n < npix; ++n) put(n, d + pos + n * bpp);
  } else {
    size_t n = 0;
    while (n < npix) {
      if (pos >= len) return nullptr;
      const unsigned head = d[pos++];
      // The low seven bits hold the count less one: 0x83 is a run of 4 copies of one stored pixel,
      // 0x03 is 4 pixels stored one after another.
      const size_t count = (head & 0x7f) + 1;
      // A packet that runs past the last pixel is refused, which keeps put inside the buffer.
      if (count > npix - n) return nullptr;
      if (head & 0x80) {
        if (len - pos < bpp) return nullptr;
        for (size_t i = 0; i < count; ++i) put(n++, d + pos);
        pos += bpp;
      } else {
        if ((len - pos) / bpp < count) return nullptr;
        for (size_t i = 0; i < count; ++i, pos += bpp) put(n++, d + pos);
      }
    }
  }
  *out_w = w;
  *out_h = h;
  return out;
}

namespace {

class Pnm_reader {
 public:
  Pnm_reader(const uint8_t* d, size_t len, size_t pos) : d_(d), len_(len), pos_(pos) {}

  // A decimal number after blanks and "#" comments; values past `cap` saturate there.
  bool number(uint32_t& v, uint32_t cap) {
    for (;;) {
      if (pos_ >= len_) return false;
      const uint8_t c = d_[pos_];
      if (c <= 32) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < len_ && d_[pos_] != '\n' && d_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
    // The loop above ends here only with pos_ inside the data, so this read needs no check of its
    // own.
    if (d_[pos_] < '0' || d_[pos_] > '9') return false;
    uint64_t acc = 0;
    while (pos_ < len_ && d_[pos_] >= '0' && d_[pos_] <= '9') {
      acc = acc * 10 + (d_[pos_++] - '0');
      // Holding the value at cap + 1 keeps acc small however many digits follow, while they are
      // still consumed. With a cap of 15, "200" goes 2, 16, 16 and is returned as 15.
      if (acc > cap) acc = uint64_t(cap) + 1;
    }
    v = uint32_t(acc > cap ? cap : acc);
    return true;
  }

  size_t pos() const { return pos_; }
  void skip_one_blank() {
    if (pos_ < len_ && d_[pos_] <= 32) ++pos_;
  }

 private:
  const uint8_t* d_;
  size_t len_;
  size_t pos_;
};

}  // namespace

Rgba_buf decode_pnm_rgba(const uint8_t* d, size_t len, int* out_w, int* out_h) {
  if (len < 7 || d[0] != 'P') return nullptr;
  const char kind = char(d[1]);
  if (kind != '2' && kind != '3' && kind != '5' && kind != '6') return nullptr;
  const bool colour = kind == '3' || kind == '6';
  const bool text = kind == '2' || kind == '3';
  constexpr uint32_t big = 1'000'000'000;
  Pnm_reader rd(d, len, 2);
  uint32_t w, h, maxv;
  if (!rd.number(w, big) || !rd.number(h, big) || !rd.number(maxv, big)) return nullptr;
  // A number that saturated at big fails here, being far above both limits.
  if (!dims_ok(w, h) || maxv < 1 || maxv > 65535) return nullptr;
  // Just one blank ends the header: in the binary kinds the next byte is already a sample and may
  // itself have a value of 32 or less.
  rd.skip_one_blank();
  const size_t ch = colour ? 3 : 1;
  const size_t nsamp = size_t(w) * size_t(h) * ch;
  const size_t left = len - rd.pos();
  const size_t width = maxv < 256 ? 1 : 2;
  // Every text sample takes a digit and a separator (the last needs no separator).
  if (text ? left < 2 * nsamp - 1 : left / width < nsamp) return nullptr;

  Rgba_buf out = alloc_rgba(int(w), int(h));
  if (!out) return nullptr;
  // Binary samples are read through p without further checks, as the size test above covers them;
  // text samples continue through rd from the same position.
  const uint8_t* p = d + rd.pos();
  const size_t npix = size_t(w) * size_t(h);
  for (size_t i = 0; i < npix; ++i) {
    uint8_t* dst = out.get() + i * 4;
    for (size_t c = 0; c < ch; ++c) {
      uint32_t s;
      if (text) {
        if (!rd.number(s, maxv)) return nullptr;
      } else if (width == 1) {
        s = *p++;
      } else {
        s = uint32_t(p[0]) << 8 | p[1];
        p += 2;
      }
      if (s > maxv) s = maxv;
      // Scales to 0..255, rounding down: 7 of 15 gives 1785 / 15 = 119. The largest product, 65535
      // * 255, fits in 32 bits.
      dst[c] = uint8_t(s * 255 / maxv);
    }
    if (!colour) dst[1] = dst[2] = dst[0];
    dst[3] = 255;
  }
  *out_w = int(w);
  *out_h = int(h);
  return out;
}

}  // namespace mox_image_detail
