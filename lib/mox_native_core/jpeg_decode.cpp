/*
 * Decodes sequential Huffman-coded JPEG pictures with one or three 8-bit components, all in one
 * scan, into RGBA. run walks the marker segments and fills the tables; the first scan header hands
 * over to decode. For each MCU, block reads coefficients through the bit reader, idct_block turns
 * them into samples in a small buffer, and emit upsamples, converts the colours and clips to the
 * picture. The frame and the quantisation tables must come before the scan header, or it is
 * refused. A failure at any stage gives null, not a partial picture.
 */
#include "mox_native_core/image_decode.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mox_image_detail {
namespace {

// Maps a coefficient's place in the stream to its row-major index: place 2 goes to index 8, which
// is row 1, column 0.
constexpr uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr int fast_bits = 9;

// A canonical Huffman table: codes of one length are consecutive, so a code's symbol is vals[code
// + valptr[length]] whenever code <= maxcode[length]. Index 0 of both arrays is unused, and
// maxcode is -1 for a length without codes.
struct jpg_huff_t {
  int32_t maxcode[17];
  int32_t valptr[17];
  uint8_t vals[256];
  bool valid;
  // Codes of up to fast_bits bits resolved by one lookup: length << 8 | symbol, 0 for the slow path.
  uint16_t fast[1 << fast_bits];
  // For AC tables: a code and its value bits that fit in fast_bits together, decoded in one step
  // (len 0: take the ordinary path).
  struct Fast_ac {
    int16_t value;
    uint8_t run;
    uint8_t len;
  } fast_ac[1 << fast_bits];
};

// One colour plane. The frame header sets the sampling factors and tq; the scan header sets td and
// ta, the DC and AC table numbers.
struct Component {
  int id = 0, h_samp = 1, v_samp = 1, tq = 0, td = 0, ta = 0;
  // Sum of the DC differences so far; 64 bits wide, and narrowed only after the quantiser is
  // applied.
  int64_t dc_pred = 0;
};

// Reads ahead: position is the next byte to load, not the place of the next unread bit, which may
// be up to 63 bits earlier.
struct jpg_br_t {
  const uint8_t* data;
  size_t length;
  size_t position;
  uint64_t acc = 0;  // valid bits left-aligned
  int nbits = 0;
  int hit_marker = 0;

  // The next entropy byte, undoing 0xFF 0x00 stuffing; false at a marker or the end of the data.
  bool next_byte(uint8_t& b) {
    // A marker stays in force until reset(), so no entropy bits are taken from beyond it.
    if (hit_marker || position >= length) return false;
    b = data[position];
    if (b != 0xff) {
      ++position;
      return true;
    }
    // Repeated 0xFF bytes before a marker code are fill. The byte after the run decides: 0 means a
    // data byte 0xFF, which b already holds, and another value is recorded as the marker, with
    // position just past it.
    size_t p = position + 1;
    while (p < length && data[p] == 0xff) ++p;
    if (p >= length) {
      position = length;
      return false;
    }
    position = p + 1;
    if (data[p] == 0) return true;
    hit_marker = data[p];
    return false;
  }

  void refill() {
    // At most 56 bits held guarantees room for at least one whole byte and a defined shift below.
    if (!hit_marker && nbits <= 56 && length - position >= 8) {
      uint64_t v;
      std::memcpy(&v, data + position, 8);
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
      // Eight bytes without a 0xFF hold neither stuffing nor a marker and go in at once. Bits
      // below the last whole byte are the next byte's and are loaded again, identically, later.
      const uint64_t inv = ~v;
      // A byte 0xFF in v is a zero byte in inv, and this is the usual test for a zero byte in a
      // word.
      if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) {
        acc |= v >> nbits;
        // Counts whole bytes only: with 12 bits held, six bytes are taken and 60 bits are then
        // valid.
        const int take = (63 - nbits) >> 3;
        position += size_t(take);
        nbits += take * 8;
        return;
      }
    }
    while (nbits <= 56) {
      uint8_t b;
      // Stops short without reporting it; callers compare nbits with what they need.
      if (!next_byte(b)) return;
      acc |= uint64_t(b) << (56 - nbits);
      nbits += 8;
    }
  }

  bool bits(int s, int32_t& v) {
    // Handled apart because a shift by 64 is undefined.
    if (s == 0) {
      v = 0;
      return true;
    }
    // Returns the raw bits; extend() gives them their sign.
    if (nbits < s) refill();
    if (nbits < s) return false;
    v = int32_t(acc >> (64 - s));
    acc <<= s;
    nbits -= s;
    return true;
  }

  bool decode(const jpg_huff_t& t, int& sym) {
    if (!t.valid) return false;
    // 16 is the longest code, so one refill is enough unless the data ends.
    if (nbits < 16) refill();
    // With fewer valid bits the index would include positions past the end, so the bitwise search
    // below takes over.
    if (nbits >= fast_bits) {
      const uint16_t e = t.fast[acc >> (64 - fast_bits)];
      if (e) {
        const int l = e >> 8;
        acc <<= l;
        nbits -= l;
        sym = e & 0xff;
        return true;
      }
    }
    // Starts again from length 1, as the lookup consumed nothing. Reached for codes longer than
    // fast_bits and near the end of the data.
    int32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
      if (nbits == 0) {
        refill();
        if (nbits == 0) return false;
      }
      code = (code << 1) | int32_t(acc >> 63);
      acc <<= 1;
      --nbits;
      // Codes are not negative, so the -1 of an unused length does not match.
      if (code <= t.maxcode[l]) {
        const int32_t idx = code + t.valptr[l];
        if (idx < 0 || idx > 255) return false;
        sym = t.vals[idx];
        return true;
      }
    }
    return false;
  }

  void reset() {
    acc = 0;
    nbits = 0;
    hit_marker = 0;
  }
};

// JPEG's signed form of an s-bit value, for s of at least 1: with s = 3, 4 to 7 stay as they are
// and 0 to 3 become -7 to -4.
int32_t extend(int32_t v, int s) { return v < (1 << (s - 1)) ? v - ((1 << s) - 1) : v; }

int32_t clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

uint8_t clamp255(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }


// cos(kπ/16) × 1024; the row pass and the column pass each scale by 1024, and the final shift by 22
// removes both scales and the 1/4 of the two-dimensional transform.
template <size_t Stride, typename T>
void idct8(const T* x, T* o) {
  const T x0 = x[0], x1 = x[Stride], x2 = x[2 * Stride], x3 = x[3 * Stride], x4 = x[4 * Stride],
                x5 = x[5 * Stride], x6 = x[6 * Stride], x7 = x[7 * Stride];
  // Even inputs make e0 to e3 and odd inputs a1 to a4. Outputs n and 7 - n share the same pair,
  // once added and once subtracted.
  const T p = (x0 + x4) * 724, q = (x0 - x4) * 724;
  const T u = x2 * 392 - x6 * 946, w = x2 * 946 + x6 * 392;
  const T e0 = p + w, e3 = p - w, e1 = q + u, e2 = q - u;
  const T a1 = x1 * 1004 + x3 * 851 + x5 * 569 + x7 * 200;
  const T a2 = x1 * 851 - x3 * 200 - x5 * 1004 - x7 * 569;
  const T a3 = x1 * 569 - x3 * 1004 + x5 * 200 + x7 * 851;
  const T a4 = x1 * 200 - x3 * 569 + x5 * 851 - x7 * 1004;
  o[0] = e0 + a1;
  o[Stride] = e1 + a2;
  o[2 * Stride] = e2 + a3;
  o[3 * Stride] = e3 + a4;
  o[4 * Stride] = e3 - a4;
  o[5 * Stride] = e2 - a3;
  o[6 * Stride] = e1 - a2;
  o[7 * Stride] = e0 - a1;
}

// 128 << 22 moves samples from around zero to 0..255, and 1 << 21 is the half that turns the final
// shift into rounding.
constexpr int64_t idct_bias = (int64_t(128) << 22) + (int64_t(1) << 21);

// Below this magnitude every intermediate of the two passes stays under 2^53 (8 terms of at most
// 5410 × |x| per pass), so doubles compute the integer transform exactly and the compiler can
// vectorise the column pass; larger coefficients, which only hostile files carry, take int64.
constexpr int32_t exact_double_limit = 1 << 26;

template <typename T>
T descale(T v);
template <>
int64_t descale(int64_t v) {
  return (v + idct_bias) >> 22;
}
template <>
double descale(double v) {
  // Exact: the sum is an integer below 2^53 and the scale a power of two. Truncation differs from
  // the arithmetic shift only below zero, where both clamp to 0.
  return (v + double(idct_bias)) * (1.0 / double(1 << 22));
}

template <typename T, bool LowerRowsOnly>
void idct_columns(const T* tmp, uint8_t* out, size_t stride) {
  // Results stay in T until the loop below, which leaves this one pure arithmetic over the eight
  // columns.
  T res[64];
  for (int i = 0; i < 8; ++i) {
    // With only rows 0 to 3 set, the terms of rows 4 to 7 drop out.
    const T x0 = tmp[i], x1 = tmp[8 + i], x2 = tmp[16 + i], x3 = tmp[24 + i];
    const T x4 = LowerRowsOnly ? T(0) : tmp[32 + i], x5 = LowerRowsOnly ? T(0) : tmp[40 + i],
            x6 = LowerRowsOnly ? T(0) : tmp[48 + i], x7 = LowerRowsOnly ? T(0) : tmp[56 + i];
    const T p = (x0 + x4) * 724, q = (x0 - x4) * 724;
    const T u = x2 * 392 - x6 * 946, w = x2 * 946 + x6 * 392;
    const T e0 = p + w, e3 = p - w, e1 = q + u, e2 = q - u;
    const T a1 = x1 * 1004 + x3 * 851 + x5 * 569 + x7 * 200;
    const T a2 = x1 * 851 - x3 * 200 - x5 * 1004 - x7 * 569;
    const T a3 = x1 * 569 - x3 * 1004 + x5 * 200 + x7 * 851;
    const T a4 = x1 * 200 - x3 * 569 + x5 * 851 - x7 * 1004;
    res[i] = descale<T>(e0 + a1);
    res[8 + i] = descale<T>(e1 + a2);
    res[16 + i] = descale<T>(e2 + a3);
    res[24 + i] = descale<T>(e3 + a4);
    res[32 + i] = descale<T>(e3 - a4);
    res[40 + i] = descale<T>(e2 - a3);
    res[48 + i] = descale<T>(e1 - a2);
    res[56 + i] = descale<T>(e0 - a1);
  }
  for (int y = 0; y < 8; ++y)
    for (int i = 0; i < 8; ++i) {
      // The clamp precedes the conversion, because a double outside the range of int has no
      // defined int value.
      const T v = res[y * 8 + i];
      out[size_t(y) * stride + size_t(i)] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : int(v));
    }
}

// Coefficients in natural order; `row_mask` bit r says row r may have a non-zero coefficient. The
// shortcuts give exactly what the full transform gives.
template <typename T>
void idct_full(const int32_t* coef, unsigned row_mask, uint8_t* out, size_t stride) {
  T tmp[64];
  for (int r = 0; r < 8; ++r) {
    T* t = tmp + r * 8;
    if (!(row_mask & (1u << r))) {
      for (int i = 0; i < 8; ++i) t[i] = 0;
      continue;
    }
    const int32_t* c = coef + r * 8;
    T x[8];
    bool ac = false;
    for (int i = 0; i < 8; ++i) {
      x[i] = T(c[i]);
      ac |= i > 0 && c[i] != 0;
    }
    // With x[0] alone, all the other terms vanish and the eight outputs equal x[0] * 724.
    if (!ac) {
      for (int i = 0; i < 8; ++i) t[i] = x[0] * 724;
    } else {
      idct8<1>(x, t);
    }
  }
  if (row_mask == 1) {
    // Only the first row fed the columns, so each column is constant.
    for (int i = 0; i < 8; ++i) {
      const uint8_t v = clamp255(int64_t(descale<T>(tmp[i] * 724)));
      for (int y = 0; y < 8; ++y) out[size_t(y) * stride + size_t(i)] = v;
    }
    return;
  }
  // Bits 4 to 7 stand for rows 4 to 7; with none set, the shorter column pass applies.
  if ((row_mask & 0xf0) == 0) {
    idct_columns<T, true>(tmp, out, stride);
  } else {
    idct_columns<T, false>(tmp, out, stride);
  }
}

void idct_block(const int32_t* coef, unsigned row_mask, bool any_ac, bool huge, uint8_t* out, size_t stride) {
  // A block with only its DC value is flat. 724 × 724 / 2^22 is about 1/8, so a coefficient of 80
  // gives 128 + 10 = 138.
  if (!any_ac) {
    const uint8_t v = clamp255((int64_t(coef[0]) * 724 * 724 + idct_bias) >> 22);
    for (int y = 0; y < 8; ++y) std::memset(out + size_t(y) * stride, v, 8);
  } else if (huge) {
    idct_full<int64_t>(coef, row_mask, out, stride);
  } else {
    idct_full<double>(coef, row_mask, out, stride);
  }
}

bool build_huff(jpg_huff_t& t, const uint8_t* counts, const uint8_t* symbols, int total) {
  // A table may be redefined, so old lookup entries have to go; zero also means "slow path" in
  // both fast tables.
  std::memset(&t, 0, sizeof t);
  std::memcpy(t.vals, symbols, size_t(total));
  int32_t code = 0, k = 0;
  for (int l = 1; l <= 16; ++l) {
    const int n = counts[l - 1];
    // With counts 0, 1, 5, length 2 has code 0. Length 3 then starts at code 2 with k = 1, so
    // valptr is -1 and maxcode 6; code 2 finds symbol 1.
    t.valptr[l] = k - code;
    t.maxcode[l] = n ? code + n - 1 : -1;
    code = (code + n) << 1;
    k += n;
  }
  // The fast table is the slow search run on every fast_bits-bit prefix, so both agree exactly.
  for (uint32_t prefix = 0; prefix < (1u << fast_bits); ++prefix) {
    int32_t c = 0;
    for (int l = 1; l <= fast_bits; ++l) {
      c = (c << 1) | int32_t((prefix >> (fast_bits - l)) & 1);
      if (c <= t.maxcode[l]) {
        const int32_t idx = c + t.valptr[l];
        // A code of l bits fills all prefixes that begin with it: a 2-bit code fills 128 of the
        // 512 entries.
        if (idx >= 0 && idx <= 255) t.fast[prefix] = uint16_t(l << 8 | t.vals[idx]);
        break;
      }
    }
  }
  for (uint32_t prefix = 0; prefix < (1u << fast_bits); ++prefix) {
    const uint16_t e = t.fast[prefix];
    const int l = e >> 8, rs = e & 0xff, s = rs & 15;
    // Symbols without value bits (end of block, run of sixteen zeros) go through the ordinary
    // path.
    if (e == 0 || s == 0 || l + s > fast_bits) continue;
    // The value bits follow the code directly: for l = 4 and s = 3 they lie above the lowest two
    // bits of the prefix.
    const int32_t v = int32_t((prefix >> (fast_bits - l - s)) & ((1u << s) - 1));
    t.fast_ac[prefix] = {int16_t(extend(v, s)), uint8_t(rs >> 4), uint8_t(l + s)};
  }
  t.valid = true;
  return true;
}

class Jpeg_decoder {
 public:
  Jpeg_decoder(const uint8_t* d, size_t len) : d_(d), len_(len) {}

  Rgba_buf run(int* out_w, int* out_h) {
    // Skips the two-byte start marker that decode_jpeg_rgba has checked.
    size_t pos = 2;
    for (;;) {
      while (pos < len_ && d_[pos] != 0xff) ++pos;
      while (pos < len_ && d_[pos] == 0xff) ++pos;
      if (pos >= len_) return nullptr;
      const int m = d_[pos++];
      // These markers stand alone, with no length field to read.
      if (m == 0x01 || (m >= 0xd0 && m <= 0xd8)) continue;
      if (m == 0xd9) return nullptr;
      if (len_ - pos < 2) return nullptr;
      const size_t seglen = be16(d_ + pos);
      // The length includes its own two bytes but not the marker, hence the minimum of 2.
      if (seglen < 2 || seglen > len_ - pos) return nullptr;
      const uint8_t* seg = d_ + pos + 2;
      const size_t n = seglen - 2;
      // Moved on before the switch, so that at a scan header pos is already the first
      // entropy-coded byte.
      pos += seglen;
      switch (m) {
        // Other frame types, progressive among them, fall to the default and are skipped; the scan
        // header then fails for want of a frame.
        case 0xc0:
        case 0xc1:
          if (!frame(seg, n)) return nullptr;
          break;
        case 0xc4:
          if (!huffman(seg, n)) return nullptr;
          break;
        case 0xdb:
          if (!quant(seg, n)) return nullptr;
          break;
        case 0xdd:
          if (seglen < 4) return nullptr;
          restart_ = int(be16(seg));
          break;
        case 0xda:
          if (!scan(seg, n, seglen)) return nullptr;
          return decode(pos, out_w, out_h);
        default: break;
      }
    }
  }

 private:
  bool frame(const uint8_t* s, size_t n) {
    if (n < 6) return false;
    if (s[0] != 8) return false;
    height_ = int(be16(s + 1));
    width_ = int(be16(s + 3));
    ncomp_ = s[5];
    if (!dims_ok(width_, height_) || (ncomp_ != 1 && ncomp_ != 3)) return false;
    if (n < 6 + 3 * size_t(ncomp_)) return false;
    max_h_ = max_v_ = 1;
    for (int i = 0; i < ncomp_; ++i) {
      const uint8_t* c = s + 6 + 3 * i;
      Component& k = comp_[i];
      k = {};
      k.id = c[0];
      k.h_samp = c[1] >> 4;
      k.v_samp = c[1] & 15;
      k.tq = c[2];
      // The product limit also bounds the sample buffer: at most nine blocks, 576 bytes, against
      // the 1024 per component in decode.
      if (k.h_samp < 1 || k.h_samp > 4 || k.v_samp < 1 || k.v_samp > 4 || k.h_samp * k.v_samp > 10 ||
          k.tq > 3)
        return false;
      if (k.h_samp > max_h_) max_h_ = k.h_samp;
      if (k.v_samp > max_v_) max_v_ = k.v_samp;
    }
    have_frame_ = true;
    return true;
  }

  bool huffman(const uint8_t* s, size_t n) {
    size_t p = 0;
    while (p < n) {
      // One segment may hold several tables, each with a class and number byte, 16 counts and then
      // the symbols.
      if (n - p < 17) return false;
      const int cls = s[p] >> 4, id = s[p] & 15;
      if (cls > 1 || id > 3) return false;
      int total = 0;
      for (int i = 0; i < 16; ++i) total += s[p + 1 + size_t(i)];
      // The total is bounded by vals, which holds 256, and by what is left of the segment;
      // build_huff relies on both.
      if (total > 256 || n - p - 17 < size_t(total)) return false;
      build_huff(huff_[cls][id], s + p + 1, s + p + 17, total);
      p += 17 + size_t(total);
    }
    return true;
  }

  bool quant(const uint8_t* s, size_t n) {
    size_t p = 0;
    while (p < n) {
      const int pq = s[p] >> 4, id = s[p] & 15;
      if (pq > 1 || id > 3) return false;
      // One byte for precision and number, then 64 values of one or two bytes: 65 or 129 in total.
      const size_t need = 1 + 64 * size_t(pq + 1);
      if (n - p < need) return false;
      for (int k = 0; k < 64; ++k)
        quant_[id][zigzag[k]] = uint16_t(pq ? be16(s + p + 1 + 2 * size_t(k)) : s[p + 1 + size_t(k)]);
      quant_valid_[id] = true;
      p += need;
    }
    return true;
  }

  bool scan(const uint8_t* s, size_t n, size_t seglen) {
    if (!have_frame_ || seglen <= 2) return false;
    const int ns = s[0];
    // The scan must carry all the frame's components. The size covers the count byte, two bytes
    // per component and three closing bytes.
    if (ns != ncomp_ || n < 2 * size_t(ns) + 4) return false;
    for (int i = 0; i < ns; ++i) {
      const int id = s[1 + 2 * i], tables = s[2 + 2 * i];
      int found = -1;
      for (int c = 0; c < ncomp_; ++c)
        if (comp_[c].id == id) {
          found = c;
          break;
        }
      if (found < 0) return false;
      Component& k = comp_[found];
      k.td = tables >> 4;
      k.ta = tables & 15;
      // Quantisation tables are checked here, whereas a missing Huffman table shows up in
      // jpg_br_t::decode through its valid flag.
      if (k.td > 3 || k.ta > 3 || !quant_valid_[k.tq]) return false;
      // Blocks arrive in scan order, while samples are stored by frame order; order_ links the
      // two.
      order_[i] = found;
    }
    return true;
  }

  bool block(Component& c, jpg_br_t& br, uint8_t* out, size_t stride) {
    int32_t coef[64] = {};
    const uint16_t* q = quant_[c.tq];
    const jpg_huff_t& dc = huff_[0][c.td];
    const jpg_huff_t& ac = huff_[1][c.ta];
    int s;
    if (!br.decode(dc, s) || s > 15) return false;
    int32_t v;
    if (!br.bits(s, v)) return false;
    // The stream holds the difference from the component's previous block; size 0 means no change.
    if (s) c.dc_pred += extend(v, s);
    coef[0] = clamp32(c.dc_pred * q[0]);
    unsigned rows = coef[0] != 0 ? 1u : 0u;
    bool any_ac = false;
    bool huge = coef[0] >= exact_double_limit || coef[0] <= -exact_double_limit;
    for (int k = 1; k < 64;) {
      if (br.nbits < 16) br.refill();
      const jpg_huff_t::Fast_ac f = ac.fast_ac[br.acc >> (64 - fast_bits)];
      // The index may include bits beyond the valid ones, so an entry counts only when its whole
      // length is really there.
      if (f.len && f.len <= br.nbits && ac.valid) {
        br.acc <<= f.len;
        br.nbits -= f.len;
        k += f.run;
        if (k > 63) return false;
        const int nat = zigzag[k];
        // No clamp or huge test is needed: the value has at most 8 bits, and 255 × 65535 is about
        // 16.7 million, below the limit of 2^26.
        coef[nat] = int32_t(f.value) * q[nat];
        rows |= 1u << (nat >> 3);
        any_ac = true;
        ++k;
        continue;
      }
      int rs;
      if (!br.decode(ac, rs)) return false;
      const int r = rs >> 4;
      s = rs & 15;
      // Size 0 with run 15 skips sixteen zeros; with another run it ends the block, and the
      // remaining coefficients stay 0.
      if (s == 0) {
        if (r != 15) break;
        k += 16;
        continue;
      }
      k += r;
      if (k > 63) return false;
      if (!br.bits(s, v)) return false;
      const int nat = zigzag[k];
      coef[nat] = clamp32(int64_t(extend(v, s)) * q[nat]);
      huge |= coef[nat] >= exact_double_limit || coef[nat] <= -exact_double_limit;
      if (coef[nat]) {
        rows |= 1u << (nat >> 3);
        any_ac = true;
      }
      ++k;
    }
    idct_block(coef, rows, any_ac, huge, out, stride);
    return true;
  }

  Rgba_buf decode(size_t start, int* out_w, int* out_h) {
    const int mcu_w = 8 * max_h_, mcu_h = 8 * max_v_;
    // Rounded up, so a 17-pixel width with 16-pixel MCUs takes two; emit cuts off the surplus.
    const int mcus_x = (width_ + mcu_w - 1) / mcu_w, mcus_y = (height_ + mcu_h - 1) / mcu_h;
    size_t blocks_per_mcu = 0;
    for (int i = 0; i < ncomp_; ++i) blocks_per_mcu += size_t(comp_[order_[i]].h_samp * comp_[order_[i]].v_samp);
    // Every block takes at least two bits (a DC code and an end-of-block code), so data too short
    // for the frame's blocks is refused before the pixels are allocated.
    const size_t blocks = size_t(mcus_x) * size_t(mcus_y) * blocks_per_mcu;
    if ((len_ - start) * 4 < blocks) return nullptr;
    Rgba_buf out = alloc_rgba(width_, height_);
    if (!out) return nullptr;

    // Nearest-neighbour upsampling: which sample of each component's MCU buffer a pixel takes.
    uint8_t col_of[3][32], row_of[3][32];
    for (int c = 0; c < ncomp_; ++c) {
      // With one sample for two pixels, pixels 0 and 1 take sample 0, and pixels 2 and 3 take
      // sample 1.
      for (int p = 0; p < mcu_w; ++p) col_of[c][p] = uint8_t(p * comp_[c].h_samp / max_h_);
      for (int p = 0; p < mcu_h; ++p) row_of[c][p] = uint8_t(p * comp_[c].v_samp / max_v_);
    }
    alignas(64) uint8_t mcu[3][1024] = {};

    jpg_br_t br{d_, len_, start};
    for (int c = 0; c < ncomp_; ++c) comp_[c].dc_pred = 0;
    size_t index = 0;
    for (int my = 0; my < mcus_y; ++my) {
      for (int mx = 0; mx < mcus_x; ++mx, ++index) {
        // Falls before MCUs restart_, 2 × restart_ and so on, not before the first.
        if (restart_ && index > 0 && index % size_t(restart_) == 0) restart(br);
        for (int i = 0; i < ncomp_; ++i) {
          Component& c = comp_[order_[i]];
          // Width of this component's plane within the MCU. With two blocks across, the stride is
          // 16 and the lower right block starts at 8 × 16 + 8 = 136.
          const size_t stride = 8 * size_t(c.h_samp);
          for (int by = 0; by < c.v_samp; ++by)
            for (int bx = 0; bx < c.h_samp; ++bx)
              if (!block(c, br, mcu[order_[i]] + size_t(by) * 8 * stride + size_t(bx) * 8, stride))
                return nullptr;
        }
        emit(mcu, col_of, row_of, mx * mcu_w, my * mcu_h, mcu_w, mcu_h, out.get());
      }
    }
    *out_w = width_;
    *out_h = height_;
    return out;
  }

  void restart(jpg_br_t& br) {
    // If the reader has already run into a restart marker, position is just past it. Otherwise the
    // next one is searched for; with none left, position goes to the end and the next read fails.
    if (br.hit_marker < 0xd0 || br.hit_marker > 0xd7) {
      size_t p = br.position;
      while (p + 1 < len_ && !(d_[p] == 0xff && (d_[p + 1] & 0xf8) == 0xd0)) ++p;
      br.position = p + 1 < len_ ? p + 2 : len_;
    }
    br.reset();
    // DC prediction starts again from 0 after a restart marker, as it did at the start of the
    // scan.
    for (int c = 0; c < ncomp_; ++c) comp_[c].dc_pred = 0;
  }

#if defined(__SSE2__)
  // The chroma terms of eight samples, exactly as the scalar formulas compute them. Constants
  // that do not fit 16 bits are split off as multiples of 65536, which pass through the shift
  // unchanged: 91881 = 65536 + 26345, 46802 = 65536 − 18734, 116130 = 131072 − 14942.
  static void ycc_terms(const uint8_t* cbs, const uint8_t* crs, __m128i& r, __m128i& g, __m128i& b) {
    const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128), half = _mm_set1_epi32(32768);
    const __m128i cb = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cbs)), zero), c128);
    const __m128i cr = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(crs)), zero), c128);
    // Pairs each cb with its cr, so that one multiply-add yields cb × low half + cr × high half of
    // the constant.
    const __m128i lo = _mm_unpacklo_epi16(cb, cr), hi = _mm_unpackhi_epi16(cb, cr);
    const __m128i kr = _mm_set1_epi32(26345 << 16);
    const __m128i kg = _mm_set1_epi32(int32_t(uint32_t(-18734) << 16 | 22554u));
    const __m128i kb = _mm_set1_epi32(int32_t(uint32_t(uint16_t(-14942))));
    auto term = [&](__m128i k) {
      const __m128i l = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(lo, k), half), 16);
      const __m128i h = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(hi, k), half), 16);
      return _mm_packs_epi32(l, h);
    };
    // Adding cr (and 2 × cb for blue) restores the multiples of 65536 taken out of the constants.
    r = _mm_add_epi16(cr, term(kr));
    g = _mm_add_epi16(cr, term(kg));
    b = _mm_add_epi16(_mm_add_epi16(cb, cb), term(kb));
  }
#endif

  // The usual layouts (4:4:4, 4:2:2, 4:2:0): luma at full resolution, one chroma sample for every
  // SX × SY pixels. Same arithmetic as the general path below: the chroma terms are computed once
  // per sample, and the saturating pack is the clamp to 0..255.
  template <int SX, int SY>
  void emit_ycc(const uint8_t (&mcu)[3][1024], int x0, int y0, int w, int h, uint8_t* out) const {
    constexpr int mcu_w = 8 * SX;
#if defined(__SSE2__)
    // Kept across rows, because with SY = 2 the second row of a pair uses the same chroma terms.
    __m128i r8 = _mm_setzero_si128(), g8 = r8, b8 = r8;
#endif
    for (int py = 0; py < h; ++py) {
      const uint8_t* cbs = mcu[1] + (py / SY) * 8;
      const uint8_t* crs = mcu[2] + (py / SY) * 8;
      const uint8_t* ys = mcu[0] + py * mcu_w;
      uint8_t* dst = out + (size_t(y0 + py) * size_t(width_) + size_t(x0)) * 4;
#if defined(__SSE2__)
      // Full-width MCUs only: at a cut right edge, the 32-byte stores would run into the next row
      // or past the picture.
      if (w == mcu_w) {
        const __m128i zero = _mm_setzero_si128(), opaque = _mm_set1_epi8(char(0xff));
        if (py % SY == 0) ycc_terms(cbs, crs, r8, g8, b8);
        for (int part = 0; part < SX; ++part) {
          __m128i r = r8, g = g8, b = b8;
          if constexpr (SX == 2) {
            // Each chroma term serves two neighbouring pixels.
            r = part ? _mm_unpackhi_epi16(r8, r8) : _mm_unpacklo_epi16(r8, r8);
            g = part ? _mm_unpackhi_epi16(g8, g8) : _mm_unpacklo_epi16(g8, g8);
            b = part ? _mm_unpackhi_epi16(b8, b8) : _mm_unpacklo_epi16(b8, b8);
          }
          const __m128i y = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ys + part * 8)), zero);
          const __m128i rv = _mm_packus_epi16(_mm_add_epi16(y, r), zero);
          const __m128i gv = _mm_packus_epi16(_mm_sub_epi16(y, g), zero);
          const __m128i bv = _mm_packus_epi16(_mm_add_epi16(y, b), zero);
          const __m128i rg = _mm_unpacklo_epi8(rv, gv), ba = _mm_unpacklo_epi8(bv, opaque);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + part * 32), _mm_unpacklo_epi16(rg, ba));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + part * 32 + 16), _mm_unpackhi_epi16(rg, ba));
        }
        continue;
      }
#endif
      for (int px = 0; px < w; ++px) {
        const int y = ys[px], cb = cbs[px / SX] - 128, cr = crs[px / SX] - 128;
        // Red goes in the lowest byte, so the stored word is R, G, B, A on a little-endian host.
        // For cr = 10 the red term is (918810 + 32768) >> 16 = 14.
        const uint32_t v = clamp_u8(y + ((cr * 91881 + 32768) >> 16)) |
                           clamp_u8(y - ((cb * 22554 + cr * 46802 + 32768) >> 16)) << 8 |
                           clamp_u8(y + ((cb * 116130 + 32768) >> 16)) << 16 | 0xff000000u;
        std::memcpy(dst + size_t(px) * 4, &v, 4);
      }
    }
  }

  static uint32_t clamp_u8(int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); }

  void emit(const uint8_t (&mcu)[3][1024], const uint8_t (&col_of)[3][32], const uint8_t (&row_of)[3][32],
            int x0, int y0, int mcu_w, int mcu_h, uint8_t* out) const {
    // Clips MCUs that overhang: in a 17-pixel width, the one at x0 = 16 emits a single column.
    const int w = mcu_w < width_ - x0 ? mcu_w : width_ - x0;
    const int h = mcu_h < height_ - y0 ? mcu_h : height_ - y0;
    if (ncomp_ == 1) {
      // A lone component sets the MCU size itself, so its samples map one to one.
      for (int py = 0; py < h; ++py) {
        const uint8_t* ys = mcu[0] + size_t(py) * size_t(mcu_w);
        uint8_t* dst = out + (size_t(y0 + py) * size_t(width_) + size_t(x0)) * 4;
        for (int px = 0; px < w; ++px) {
          // The multiplication copies the grey level into three bytes: 0x80 becomes 0x808080.
          const uint32_t v = ys[px] * 0x010101u | 0xff000000u;
          std::memcpy(dst + size_t(px) * 4, &v, 4);
        }
      }
      return;
    }
    const bool chroma_single = comp_[1].h_samp == 1 && comp_[1].v_samp == 1 && comp_[2].h_samp == 1 &&
                               comp_[2].v_samp == 1 && comp_[0].h_samp == max_h_ && comp_[0].v_samp == max_v_;
    // emit_ycc stores pixels as whole words, hence the byte-order condition. Layouts not matched
    // below, such as 1 × 2, use the general loop.
    if (chroma_single && std::endian::native == std::endian::little) {
      if (max_h_ == 1 && max_v_ == 1) return emit_ycc<1, 1>(mcu, x0, y0, w, h, out);
      if (max_h_ == 2 && max_v_ == 1) return emit_ycc<2, 1>(mcu, x0, y0, w, h, out);
      if (max_h_ == 2 && max_v_ == 2) return emit_ycc<2, 2>(mcu, x0, y0, w, h, out);
    }
    for (int py = 0; py < h; ++py) {
      uint8_t* dst = out + (size_t(y0 + py) * size_t(width_) + size_t(x0)) * 4;
      const uint8_t* ys = mcu[0] + size_t(row_of[0][py]) * 8 * size_t(comp_[0].h_samp);
      const uint8_t* bs = mcu[1] + size_t(row_of[1][py]) * 8 * size_t(comp_[1].h_samp);
      const uint8_t* rs = mcu[2] + size_t(row_of[2][py]) * 8 * size_t(comp_[2].h_samp);
      for (int px = 0; px < w; ++px, dst += 4) {
        const int y = ys[col_of[0][px]], cb = bs[col_of[1][px]] - 128, cr = rs[col_of[2][px]] - 128;
        dst[0] = clamp255(y + ((cr * 91881 + 32768) >> 16));
        dst[1] = clamp255(y - ((cb * 22554 + cr * 46802 + 32768) >> 16));
        dst[2] = clamp255(y + ((cb * 116130 + 32768) >> 16));
        dst[3] = 255;
      }
    }
  }

  const uint8_t* d_;
  size_t len_;
  // Indexed by class (0 for DC, 1 for AC) and then by table number.
  jpg_huff_t huff_[2][4] = {};
  uint16_t quant_[4][64] = {};
  bool quant_valid_[4] = {};
  Component comp_[3];
  int order_[3] = {};
  int ncomp_ = 0, width_ = 0, height_ = 0, max_h_ = 1, max_v_ = 1, restart_ = 0;
  bool have_frame_ = false;
};

}  // namespace

Rgba_buf decode_jpeg_rgba(const uint8_t* data, size_t len, int* out_w, int* out_h) {
  // Ensures the two bytes that run skips are present. out_w and out_h are written only on success.
  if (len < 4 || data[0] != 0xff || data[1] != 0xd8) return nullptr;
  // About 30 KiB of tables: on the heap, since callers may run on small fiber stacks.
  auto dec = std::unique_ptr<Jpeg_decoder>(new (std::nothrow) Jpeg_decoder(data, len));
  if (!dec) return nullptr;
  return dec->run(out_w, out_h);
}

}  // namespace mox_image_detail
