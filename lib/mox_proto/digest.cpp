/*
 * Hashes strings and checked slices of a buffer with BLAKE3, then compares the digests or prints
 * them.
 */
#include "mox_proto/digest.hpp"

#include <stdexcept>

#include "mox_blake3/mox_blake3.hpp"

namespace Mox_proto {

bool Digest::equal(const Digest& a, const Digest& b) {
  // volatile keeps the compiler from turning the loop into an early-exit compare.
  volatile std::uint8_t acc = 0;
  // A differing bit sets a 1 in acc that later rounds cannot clear, so acc ends at 0 only if all
  // the bytes match.
  for (std::size_t i = 0; i < size; ++i) acc = acc | (a.bytes_[i] ^ b.bytes_[i]);
  return acc == 0;
}

Digest digest_string(std::string_view s) {
  Digest::Bytes out;
  mox_blake3_hash(s.data(), s.size(), out.data());
  return Digest(out);
}

Digest digest_bigstring(std::span<const std::uint8_t> data, std::int64_t offset, std::int64_t length) {
  // Signs are tested before the unsigned casts, and length is compared with what remains after
  // offset, because their sum could overflow. With 10 bytes, offset 4 allows a length up to 6.
  if (offset < 0 || length < 0 || static_cast<std::uint64_t>(offset) > data.size() ||
      static_cast<std::uint64_t>(length) > data.size() - static_cast<std::uint64_t>(offset))
    throw std::invalid_argument("Mox_native_core.blake3_bigstring: slice out of bounds");
  Digest::Bytes out;
  mox_blake3_hash(data.data() + offset, static_cast<std::size_t>(length), out.data());
  return Digest(out);
}

std::string to_hex(const Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(2 * Digest::size, '0');
  for (std::size_t i = 0; i < Digest::size; ++i) {
    s[2 * i] = digits[d.bytes()[i] >> 4];
    s[2 * i + 1] = digits[d.bytes()[i] & 15];
  }
  return s;
}

}  // namespace Mox_proto
