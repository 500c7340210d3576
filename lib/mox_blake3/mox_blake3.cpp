#include "mox_blake3/mox_blake3.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "mox_blake3/mox_blake3_impl.hpp"

namespace mox_blake3_detail {

namespace {

using Words8 = std::array<uint32_t, 8>;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_words(const uint32_t* w, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + size_t(b)] = uint8_t(w[i] >> (8 * b));
}

// The full 16-word output of one compression, portable.
std::array<uint32_t, 16> compress(const uint32_t cv[8], const uint8_t block[block_len], uint32_t block_bytes,
                                  uint64_t counter, uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    iv[0], iv[1], iv[2], iv[3], uint32_t(counter), uint32_t(counter >> 32), block_bytes, flags};
  for (int r = 0; r < 7; ++r) {
    const uint8_t* sc = msg_schedule.s[r];
    g(s, 0, 4, 8, 12, m[sc[0]], m[sc[1]]);
    g(s, 1, 5, 9, 13, m[sc[2]], m[sc[3]]);
    g(s, 2, 6, 10, 14, m[sc[4]], m[sc[5]]);
    g(s, 3, 7, 11, 15, m[sc[6]], m[sc[7]]);
    g(s, 0, 5, 10, 15, m[sc[8]], m[sc[9]]);
    g(s, 1, 6, 11, 12, m[sc[10]], m[sc[11]]);
    g(s, 2, 7, 8, 13, m[sc[12]], m[sc[13]]);
    g(s, 3, 4, 9, 14, m[sc[14]], m[sc[15]]);
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[size_t(i)] = s[i] ^ s[i + 8];
    out[size_t(i) + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

void hash_many_portable(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                        uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cv[8];
    memcpy(cv, key, sizeof cv);
    uint8_t block_flags = flags | flags_start;
    for (size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) block_flags |= flags_end;
      const auto w = compress(cv, inputs[i] + b * block_len, block_len, counter, block_flags);
      memcpy(cv, w.data(), sizeof cv);
      block_flags = flags;
    }
    store_words(cv, 8, out + i * out_len);
    if (increment) ++counter;
  }
}

// The widest kernels first, the portable loop for what is left. With `contiguous`, the
// inputs lie one after another and what follows them in memory is hashed next, so each
// kernel fetches the group after its own while it works.
void hash_many(Path path, const uint8_t* const* inputs, size_t n, size_t blocks, uint64_t counter, bool increment,
               uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out, bool contiguous) {
#if defined(__x86_64__)
  const size_t stride = blocks * block_len;
  if (path == Path::avx512) {
    for (; n >= 16; n -= 16, inputs += 16, out += 16 * out_len, counter += increment ? 16 : 0)
      hash16_avx512(inputs, blocks, iv, counter, increment, flags, flags_start, flags_end, out,
                    contiguous ? reinterpret_cast<uintptr_t>(inputs[0]) + 16 * stride : 0);
  }
  if (path == Path::avx512 || path == Path::avx2) {
    for (; n >= 8; n -= 8, inputs += 8, out += 8 * out_len, counter += increment ? 8 : 0)
      hash8_avx2(inputs, blocks, iv, counter, increment, flags, flags_start, flags_end, out,
                 contiguous ? reinterpret_cast<uintptr_t>(inputs[0]) + 8 * stride : 0);
  }
#else
  (void)path;
  (void)contiguous;
#endif
  hash_many_portable(inputs, n, blocks, iv, counter, increment, flags, flags_start, flags_end, out);
}

// A chunk of at most 1,024 bytes up to its last block, which is left for the caller to
// finish as a chaining value or as the root.
struct Last_block {
  uint32_t cv[8];
  uint8_t block[block_len];
  uint32_t block_bytes;
  uint64_t counter;
  uint32_t flags;
};

Last_block chunk_last_block(const uint8_t* data, size_t len, uint64_t chunk_index) {
  Last_block n{};
  memcpy(n.cv, iv, sizeof n.cv);
  uint32_t flags = chunk_start;
  while (len > block_len) {
    const auto w = compress(n.cv, data, block_len, chunk_index, flags);
    memcpy(n.cv, w.data(), sizeof n.cv);
    flags = 0;
    data += block_len;
    len -= block_len;
  }
  n.block_bytes = uint32_t(len);
  n.counter = chunk_index;
  n.flags = flags | chunk_end;
  if (len) memcpy(n.block, data, len);
  return n;
}

// Chaining values of the whole chunks in [input, input + len) and of a partial last one;
// returns how many were written.
size_t compress_chunks_parallel(Path path, const uint8_t* input, size_t len, uint64_t chunk_counter, uint8_t* out) {
  const uint8_t* chunks[max_simd_degree];
  size_t n = 0;
  size_t pos = 0;
  while (len - pos >= chunk_len) {
    chunks[n++] = input + pos;
    pos += chunk_len;
  }
  hash_many(path, chunks, n, chunk_len / block_len, chunk_counter, true, 0, chunk_start, chunk_end, out, true);
  if (len > pos) {
    const Last_block last = chunk_last_block(input + pos, len - pos, chunk_counter + n);
    const auto w = compress(last.cv, last.block, last.block_bytes, last.counter, last.flags);
    store_words(w.data(), 8, out + n * out_len);
    ++n;
  }
  return n;
}

// Pairs of adjacent chaining values become parents; an odd last one passes through.
size_t compress_parents_parallel(Path path, const uint8_t* cvs, size_t n_cvs, uint8_t* out) {
  const uint8_t* parents[max_simd_degree];
  size_t n = 0;
  while (n_cvs - 2 * n >= 2) {
    parents[n] = cvs + 2 * n * out_len;
    ++n;
  }
  hash_many(path, parents, n, 1, 0, false, parent, 0, 0, out, false);
  if (n_cvs > 2 * n) {
    memcpy(out + n * out_len, cvs + 2 * n * out_len, out_len);
    ++n;
  }
  return n;
}

// The largest power-of-two number of whole chunks that leaves at least one byte on the right.
size_t left_len(size_t content_len) {
  const size_t full_chunks = (content_len - 1) / chunk_len;
  size_t p = 1;
  while (p * 2 <= full_chunks) p *= 2;
  return p * chunk_len;
}

// Hashes a subtree of more than one chunk down to at most max_simd_degree chaining
// values, always at least two, in an order whose adjacent pairs are siblings.
size_t compress_subtree_wide(Path path, const uint8_t* input, size_t len, uint64_t chunk_counter, uint8_t* out) {
  if (len <= max_simd_degree * chunk_len) return compress_chunks_parallel(path, input, len, chunk_counter, out);
  const size_t left = left_len(len);
  uint8_t cvs[2 * max_simd_degree * out_len];
  const size_t n_left = compress_subtree_wide(path, input, left, chunk_counter, cvs);
  const size_t n_right =
      compress_subtree_wide(path, input + left, len - left, chunk_counter + left / chunk_len, cvs + n_left * out_len);
  return compress_parents_parallel(path, cvs, n_left + n_right, out);
}

}  // namespace

void subtree_cv(Path path, const uint8_t* input, size_t len, uint64_t chunk_counter, uint8_t out[out_len]) {
  if (len <= chunk_len) {
    const Last_block last = chunk_last_block(input, len, chunk_counter);
    const auto w = compress(last.cv, last.block, last.block_bytes, last.counter, last.flags);
    store_words(w.data(), 8, out);
    return;
  }
  uint8_t cvs[max_simd_degree * out_len];
  size_t n = compress_subtree_wide(path, input, len, chunk_counter, cvs);
  uint8_t next[max_simd_degree * out_len];
  while (n > 2) {
    n = compress_parents_parallel(path, cvs, n, next);
    memcpy(cvs, next, n * out_len);
  }
  const auto w = compress(iv, cvs, block_len, 0, parent);
  store_words(w.data(), 8, out);
}

void parent_cv(const uint8_t left[out_len], const uint8_t right[out_len], bool is_root, uint8_t out[out_len]) {
  uint8_t block[block_len];
  memcpy(block, left, out_len);
  memcpy(block + out_len, right, out_len);
  const auto w = compress(iv, block, block_len, 0, parent | (is_root ? root : 0));
  store_words(w.data(), 8, out);
}

void hash_with(Path path, const void* data, size_t length, uint8_t out[32]) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (length <= chunk_len) {
    const Last_block last = chunk_last_block(p, length, 0);
    const auto w = compress(last.cv, last.block, last.block_bytes, last.counter, last.flags | root);
    store_words(w.data(), 8, out);
    return;
  }
  // The root is the parent of the two chaining values the whole tree condenses to.
  uint8_t cvs[max_simd_degree * out_len];
  size_t n = compress_subtree_wide(path, p, length, 0, cvs);
  uint8_t next[max_simd_degree * out_len];
  while (n > 2) {
    n = compress_parents_parallel(path, cvs, n, next);
    memcpy(cvs, next, n * out_len);
  }
  const auto w = compress(iv, cvs, block_len, 0, parent | root);
  store_words(w.data(), 8, out);
}

bool path_available(Path p) {
  switch (p) {
    case Path::portable: return true;
#if defined(__x86_64__)
    case Path::avx2: return __builtin_cpu_supports("avx2");
    case Path::avx512: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
#else
    default: return false;
#endif
  }
  return false;
}

Path best_path() {
  static const Path best = path_available(Path::avx512) ? Path::avx512
                           : path_available(Path::avx2) ? Path::avx2
                                                        : Path::portable;
  return best;
}

}  // namespace mox_blake3_detail

extern "C" void mox_blake3_hash(const void* data, size_t length, uint8_t out[32]) {
  mox_blake3_detail::hash_with(mox_blake3_detail::best_path(), data, length, out);
}

// Each whole segment is a complete subtree of the final tree, since it is a power of two of chunks
// at a multiple of its own size. A segment is folded only once more bytes follow, so none of these
// is ever the root; the last segment, whole or not, waits for finish.
void Mox_blake3_stream::update(const void* data, size_t length) {
  using namespace mox_blake3_detail;
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (segment_.size() == stream_segment_len) fold_segment();
    if (segment_.capacity() < stream_segment_len) segment_.reserve(stream_segment_len);
    const size_t take = std::min(length, stream_segment_len - segment_.size());
    segment_.insert(segment_.end(), p, p + take);
    p += take;
    length -= take;
  }
}

void Mox_blake3_stream::fold_segment() {
  using namespace mox_blake3_detail;
  std::array<uint8_t, 32> cv;
  subtree_cv(best_path(), segment_.data(), segment_.size(), segments_ * (stream_segment_len / chunk_len), cv.data());
  segment_.clear();
  ++segments_;
  stack_.push_back(cv);
  // Two subtrees of the same size side by side are siblings: merged as soon as they are.
  for (uint64_t n = segments_; n % 2 == 0; n /= 2) {
    std::array<uint8_t, 32> merged;
    parent_cv(stack_[stack_.size() - 2].data(), stack_.back().data(), false, merged.data());
    stack_.pop_back();
    stack_.back() = merged;
  }
}

void Mox_blake3_stream::finish(uint8_t out[32]) {
  using namespace mox_blake3_detail;
  const Path path = best_path();
  if (segments_ == 0) {
    hash_with(path, segment_.data(), segment_.size(), out);
    return;
  }
  // The last segment joins the subtrees before it from the smallest up; the last join is the root.
  uint8_t cv[out_len];
  subtree_cv(path, segment_.data(), segment_.size(), segments_ * (stream_segment_len / chunk_len), cv);
  for (size_t i = stack_.size(); i-- > 0;) parent_cv(stack_[i].data(), cv, i == 0, i == 0 ? out : cv);
}
