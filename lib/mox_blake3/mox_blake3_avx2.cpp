// Eight BLAKE3 inputs at once, one 32-bit word of every input per AVX2 lane.
// Compiled with -mavx2; reached only when the CPU has AVX2.

// Other processors have none of these instructions: the portable loop serves them alone.
#if defined(__x86_64__)

#include <immintrin.h>

#include "mox_blake3/mox_blake3_impl.hpp"

namespace mox_blake3_detail {

namespace {

inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
inline __m256i rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14,
                                                13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline __m256i rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

inline void g(__m256i* v, int a, int b, int c, int d, __m256i mx, __m256i my) {
  // The message word first: it is ready long before b, which shortens the dependency chain.
  v[a] = add(add(v[a], mx), v[b]);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], my), v[b]);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

template <int R>
inline void round_fn(__m256i* v, const __m256i* m) {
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

// Rows x[0..7] of 8 words become columns: afterwards x[j] holds word j of every row.
inline void transpose8(__m256i* x) {
  __m256i u[2][4];
  for (int grp = 0; grp < 2; ++grp) {
    const __m256i* r = x + 4 * grp;
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    u[grp][0] = _mm256_unpacklo_epi64(t0, t2);
    u[grp][1] = _mm256_unpackhi_epi64(t0, t2);
    u[grp][2] = _mm256_unpacklo_epi64(t1, t3);
    u[grp][3] = _mm256_unpackhi_epi64(t1, t3);
  }
  for (int k = 0; k < 4; ++k) {
    x[k] = _mm256_permute2x128_si256(u[0][k], u[1][k], 0x20);
    x[4 + k] = _mm256_permute2x128_si256(u[0][k], u[1][k], 0x31);
  }
}

inline void load_msg(const uint8_t* const* inputs, size_t blocks, size_t b, uintptr_t ahead, __m256i* m) {
  const size_t offset = b * block_len;
  // Eight streams a kilobyte apart are more than the hardware prefetcher follows: fetch a
  // few blocks ahead in each, and the next group block by block into L2.
  for (int lane = 0; lane < 8; ++lane) {
    _mm_prefetch(reinterpret_cast<const char*>(inputs[lane] + offset + 256), _MM_HINT_T0);
    if (ahead)
      _mm_prefetch(reinterpret_cast<const char*>(ahead + (size_t(lane) * blocks + b) * block_len), _MM_HINT_T2);
  }
  for (int half = 0; half < 2; ++half) {
    for (int lane = 0; lane < 8; ++lane)
      m[8 * half + lane] =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[lane] + offset + 32 * size_t(half)));
    transpose8(m + 8 * half);
  }
}

}  // namespace

void hash8_avx2(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter, bool increment,
                uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out, uintptr_t ahead) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(int(key[i]));
  alignas(32) uint32_t lo[8], hi[8];
  for (int lane = 0; lane < 8; ++lane) {
    const uint64_t c = counter + (increment ? uint64_t(lane) : 0);
    lo[lane] = uint32_t(c);
    hi[lane] = uint32_t(c >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    load_msg(inputs, blocks, b, ahead, m);
    __m256i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm256_set1_epi32(int(iv[0])), _mm256_set1_epi32(int(iv[1])),
                     _mm256_set1_epi32(int(iv[2])), _mm256_set1_epi32(int(iv[3])),
                     counter_lo, counter_hi, _mm256_set1_epi32(int(block_len)), _mm256_set1_epi32(block_flags)};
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
  transpose8(h);
  for (int lane = 0; lane < 8; ++lane) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * lane), h[lane]);
}

}  // namespace mox_blake3_detail

#endif  // __x86_64__
