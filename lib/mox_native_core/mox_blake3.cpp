#include "mox_native_core/mox_blake3.hpp"

#include <array>
#include <cstring>

namespace {

constexpr size_t block_len = 64;
constexpr size_t chunk_len = 1024;
constexpr size_t max_depth = 54;  // 2^54 chunks is more than any input we can hold

enum : uint32_t { chunk_start = 1, chunk_end = 2, parent = 4, root = 8 };

constexpr std::array<uint32_t, 8> iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<uint8_t, 16> msg_permutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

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

// The full 16-word output of one compression.
std::array<uint32_t, 16> compress(const Words8& cv, const uint8_t block[block_len], uint32_t block_bytes,
                                  uint64_t counter, uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    iv[0], iv[1], iv[2], iv[3], uint32_t(counter), uint32_t(counter >> 32), block_bytes, flags};
  for (int r = 0; r < 7; ++r) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (r < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[msg_permutation[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

Words8 first8(const std::array<uint32_t, 16>& w) {
  Words8 r;
  std::memcpy(r.data(), w.data(), sizeof r);
  return r;
}

// What is needed to finish a node: either as a chaining value, or with the root flag.
struct Node {
  Words8 cv;
  uint8_t block[block_len];
  uint32_t block_bytes;
  uint64_t counter;
  uint32_t flags;
};

// Compresses all but the last block of a chunk; the last is returned unfinished.
Node chunk_node(const uint8_t* data, size_t len, uint64_t chunk_index) {
  Words8 cv = iv;
  uint32_t flags = chunk_start;
  while (len > block_len) {
    cv = first8(compress(cv, data, block_len, chunk_index, flags));
    flags = 0;
    data += block_len;
    len -= block_len;
  }
  Node n{cv, {}, uint32_t(len), chunk_index, flags | chunk_end};
  if (len) std::memcpy(n.block, data, len);
  return n;
}

Node parent_node(const Words8& left, const Words8& right) {
  Node n{iv, {}, block_len, 0, parent};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      n.block[4 * i + b] = uint8_t(left[i] >> (8 * b));
      n.block[32 + 4 * i + b] = uint8_t(right[i] >> (8 * b));
    }
  }
  return n;
}

Words8 chaining_value(const Node& n) { return first8(compress(n.cv, n.block, n.block_bytes, n.counter, n.flags)); }

}  // namespace

extern "C" void mox_blake3_hash(const void* data, size_t length, uint8_t out[32]) {
  const auto* p = static_cast<const uint8_t*>(data);
  Words8 stack[max_depth];
  size_t depth = 0;
  uint64_t chunks = 0;
  // Every chunk but the last is merged into the stack as soon as it completes a subtree:
  // the number of stacked values equals the number of one bits in the chunk count.
  while (length > chunk_len) {
    Words8 cv = chaining_value(chunk_node(p, chunk_len, chunks));
    ++chunks;
    for (uint64_t t = chunks; (t & 1) == 0; t >>= 1) cv = chaining_value(parent_node(stack[--depth], cv));
    stack[depth++] = cv;
    p += chunk_len;
    length -= chunk_len;
  }
  Node last = chunk_node(p, length, chunks);
  while (depth > 0) last = parent_node(stack[--depth], chaining_value(last));
  auto words = compress(last.cv, last.block, last.block_bytes, last.counter, last.flags | root);
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(words[i] >> (8 * b));
}
