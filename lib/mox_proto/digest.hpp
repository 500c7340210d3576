#pragma once
// BLAKE3 digests (32 bytes) with their hexadecimal form and a constant-time equality.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Mox_proto {

class Digest {
 public:
  static constexpr std::size_t size = 32;
  using Bytes = std::array<std::uint8_t, size>;

  Digest() = default;
  explicit Digest(const Bytes& b) : bytes_(b) {}
  const Bytes& bytes() const { return bytes_; }

  // Equality never stops at the first difference, so comparing a secret's digest reveals nothing
  // through its running time.
  friend bool operator==(const Digest& a, const Digest& b) { return equal(a, b); }
  friend std::strong_ordering operator<=>(const Digest& a, const Digest& b) {
    return a.bytes_ <=> b.bytes_;
  }
  static bool equal(const Digest& a, const Digest& b);

 private:
  Bytes bytes_{};
};

Digest digest_string(std::string_view s);
// Digest of data[offset, offset + length); throws std::invalid_argument
// ("Mox_native_core.blake3_bigstring: slice out of bounds") when the slice is negative or runs past.
Digest digest_bigstring(std::span<const std::uint8_t> data, std::int64_t offset, std::int64_t length);
// 64 lower-case hexadecimal characters, high nibble first.
std::string to_hex(const Digest& d);
inline bool equal(const Digest& a, const Digest& b) { return Digest::equal(a, b); }

}  // namespace Mox_proto
