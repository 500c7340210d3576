// Sixteen BLAKE3 inputs at once, one 32-bit word of every input per AVX-512 lane.
// Compiled with -mavx512f; reached only when the CPU and the system support AVX-512.

// Other processors have none of these instructions: the portable loop serves them alone.
#if defined(__x86_64__)

#include <immintrin.h>

#include "mox_blake3/mox_blake3_impl.hpp"

namespace mox_blake3_detail {

namespace {

inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
inline __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

inline void g(__m512i* v, int a, int b, int c, int d, __m512i mx, __m512i my) {
  // The message word first: it is ready long before b, which shortens the dependency chain.
  v[a] = add(add(v[a], mx), v[b]);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 16);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 12);
  v[a] = add(add(v[a], my), v[b]);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 8);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 7);
}

template <int R>
inline void round_fn(__m512i* v, const __m512i* m) {
  constexpr const uint8_t* s = msg_schedule.s[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Rows x[0..15] of 16 words become columns: afterwards x[j] holds word j of every row.
// First a 4x4 transpose inside each 128-bit lane for every group of four rows, then a
// 4x4 transpose of the 128-bit lanes across the groups.
inline void transpose16(__m512i* x) {
  __m512i u[4][4];
  for (int grp = 0; grp < 4; ++grp) {
    const __m512i* r = x + 4 * grp;
    const __m512i t0 = _mm512_unpacklo_epi32(r[0], r[1]), t1 = _mm512_unpackhi_epi32(r[0], r[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(r[2], r[3]), t3 = _mm512_unpackhi_epi32(r[2], r[3]);
    u[grp][0] = _mm512_unpacklo_epi64(t0, t2);
    u[grp][1] = _mm512_unpackhi_epi64(t0, t2);
    u[grp][2] = _mm512_unpacklo_epi64(t1, t3);
    u[grp][3] = _mm512_unpackhi_epi64(t1, t3);
  }
  for (int k = 0; k < 4; ++k) {
    const __m512i p = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0x44);  // A0 A1 B0 B1
    const __m512i q = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0x44);  // C0 C1 D0 D1
    const __m512i r = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0xEE);  // A2 A3 B2 B3
    const __m512i s = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0xEE);  // C2 C3 D2 D3
    x[k] = _mm512_shuffle_i32x4(p, q, 0x88);
    x[4 + k] = _mm512_shuffle_i32x4(p, q, 0xDD);
    x[8 + k] = _mm512_shuffle_i32x4(r, s, 0x88);
    x[12 + k] = _mm512_shuffle_i32x4(r, s, 0xDD);
  }
}

}  // namespace

void hash16_avx512(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter,
                   bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out,
                   uintptr_t ahead) {
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(int(key[i]));
  alignas(64) uint32_t lo[16], hi[16];
  for (int lane = 0; lane < 16; ++lane) {
    const uint64_t c = counter + (increment ? uint64_t(lane) : 0);
    lo[lane] = uint32_t(c);
    hi[lane] = uint32_t(c >> 32);
  }
  const __m512i counter_lo = _mm512_load_si512(lo);
  const __m512i counter_hi = _mm512_load_si512(hi);
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    for (int lane = 0; lane < 16; ++lane) {
      // Sixteen streams a kilobyte apart are more than the hardware prefetcher follows:
      // fetch a few blocks ahead in each, and the next group block by block into L2.
      _mm_prefetch(reinterpret_cast<const char*>(inputs[lane] + b * block_len + 256), _MM_HINT_T0);
      if (ahead)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + (size_t(lane) * blocks + b) * block_len), _MM_HINT_T2);
      m[lane] = _mm512_loadu_si512(inputs[lane] + b * block_len);
    }
    transpose16(m);
    __m512i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm512_set1_epi32(int(iv[0])), _mm512_set1_epi32(int(iv[1])),
                     _mm512_set1_epi32(int(iv[2])), _mm512_set1_epi32(int(iv[3])),
                     counter_lo, counter_hi, _mm512_set1_epi32(int(block_len)), _mm512_set1_epi32(block_flags)};
    round_fn<0>(v, m);
    round_fn<1>(v, m);
    round_fn<2>(v, m);
    round_fn<3>(v, m);
    round_fn<4>(v, m);
    round_fn<5>(v, m);
    round_fn<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Eight words of sixteen lanes: stored and gathered per lane, once per call.
  alignas(64) uint32_t words[8][16];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
  for (int lane = 0; lane < 16; ++lane)
    for (int i = 0; i < 8; ++i) {
      const uint32_t w = words[i][lane];
      uint8_t* o = out + 32 * lane + 4 * i;
      o[0] = uint8_t(w);
      o[1] = uint8_t(w >> 8);
      o[2] = uint8_t(w >> 16);
      o[3] = uint8_t(w >> 24);
    }
}

}  // namespace mox_blake3_detail

#endif  // __x86_64__
