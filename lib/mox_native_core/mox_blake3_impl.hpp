#pragma once
// Internals shared by the BLAKE3 tree code and its vector back ends. The vector files are
// compiled for their instruction sets and must hold nothing but these kernels: no inline
// function shared with other files may be compiled there.

#include <cstddef>
#include <cstdint>

namespace mox_blake3_detail {

inline constexpr size_t block_len = 64;
inline constexpr size_t chunk_len = 1024;
inline constexpr size_t out_len = 32;
inline constexpr size_t max_simd_degree = 16;

enum : uint8_t { chunk_start = 1, chunk_end = 2, parent = 4, root = 8 };

inline constexpr uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

struct Schedule {
  uint8_t s[7][16];
};

// Word order of the message in each of the 7 rounds: the permutation applied r times.
consteval Schedule make_schedule() {
  constexpr uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule sc{};
  for (int i = 0; i < 16; ++i) sc.s[0][i] = uint8_t(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) sc.s[r][i] = sc.s[r - 1][perm[i]];
  return sc;
}
inline constexpr Schedule msg_schedule = make_schedule();

// Hashes n inputs of `blocks` blocks each, all from the same key words, writing n chaining
// values of 32 bytes to out. Input i uses counter + i when increment is set, else counter.
// The first block of each input gets flags | flags_start, the last flags | flags_end.
using Hash_many = void (*)(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                           uint64_t counter, bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                           uint8_t* out);

// Exactly 8 (AVX2) or 16 (AVX-512) inputs at once; call only where the CPU has them.
void hash8_avx2(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter, bool increment,
                uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);
void hash16_avx512(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter,
                   bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);

enum class Path { portable, avx2, avx512 };

// The best path this CPU (and its operating system) supports.
Path best_path();
bool path_available(Path p);
// The digest computed along one path; every path gives the same bytes.
void hash_with(Path p, const void* data, size_t length, uint8_t out[32]);

}  // namespace mox_blake3_detail
