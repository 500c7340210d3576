#pragma once
// The system's content digest: BLAKE3 in hash mode, 32-byte output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
// Writes the BLAKE3 digest of data[0, length) to out. Never fails.
void mox_blake3_hash(const void* data, size_t length, uint8_t out[32]);
}

// The same digest over bytes given in pieces, holding at most a mebibyte of them: a large file is
// hashed as it is read instead of being read whole first.
class Mox_blake3_stream {
 public:
  void update(const void* data, size_t length);
  // The digest of everything given so far; the stream is not to be used afterwards.
  void finish(uint8_t out[32]);

 private:
  void fold_segment();
  std::vector<uint8_t> segment_;
  uint64_t segments_ = 0;
  // The chaining values of the whole subtrees folded so far, largest first: one for each set bit
  // of the number of segments.
  std::vector<std::array<uint8_t, 32>> stack_;
};
