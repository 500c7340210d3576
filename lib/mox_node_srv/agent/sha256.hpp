#pragma once
// SHA-256 as a stream, for checking downloaded model files against a published digest.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace Sha256 {

class Hasher {
 public:
  Hasher();
  void update(std::string_view bytes);
  // The digest as 64 lowercase hex digits; the hasher is spent afterwards.
  std::string hex();

 private:
  void block(const unsigned char* p);
  std::array<uint32_t, 8> h_;
  unsigned char buf_[64];
  std::size_t used_ = 0;
  uint64_t total_ = 0;
};

inline constexpr std::size_t file_chunk = 262'144;

std::string string(std::string_view bytes);
// The digest of the file, or the system's text when it cannot be opened or read.
std::expected<std::string, std::string> file(const std::string& path);

}  // namespace Sha256
