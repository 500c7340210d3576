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

// Exactly 8 (AVX2) or 16 (AVX-512) inputs of `blocks` blocks each, all from the same key
// words, giving 8 or 16 chaining values of 32 bytes in out; call only where the CPU has
// them. Input i uses counter + i when increment is set, else counter. The first block of
// each input gets flags | flags_start, the last flags | flags_end.
//
// `ahead`, when not 0, is the address of the inputs hashed next, laid out one after the
// other like chunks: while this group is hashed, they are fetched into the cache. It is an
// integer because it may lie past the end of the buffer (a prefetch never faults).
void hash8_avx2(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter, bool increment,
                uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out, uintptr_t ahead);
void hash16_avx512(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter,
                   bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out,
                   uintptr_t ahead);

enum class Path { portable, avx2, avx512 };

// The best path this CPU (and its operating system) supports.
Path best_path();
bool path_available(Path p);
// The digest computed along one path; every path gives the same bytes.
void hash_with(Path p, const void* data, size_t length, uint8_t out[32]);

// What a stream holds before it hashes: 1,024 chunks, a power of two.
inline constexpr size_t stream_segment_len = 1024 * chunk_len;
// The chaining value of the subtree of [input, input + len) whose first chunk is chunk_counter,
// not the root; and of the parent of two chaining values, the root when is_root.
void subtree_cv(Path p, const uint8_t* input, size_t len, uint64_t chunk_counter, uint8_t out[out_len]);
void parent_cv(const uint8_t left[out_len], const uint8_t right[out_len], bool is_root, uint8_t out[out_len]);

}  // namespace mox_blake3_detail
