#include "mox_native_core/mox_blake3.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string digest_hex(const std::vector<uint8_t>& in) {
  uint8_t out[32];
  mox_blake3_hash(in.data(), in.size(), out);
  return hex(out, 32);
}

}  // namespace

// The published vectors: input i is byte i % 251, lengths from 0 to 102,400 bytes,
// covering one block, one chunk, chunk boundaries and several tree levels.
TEST(Blake3, MatchesThePublishedVectors) {
  auto json = simdjson::padded_string::load(MOX_TESTDATA_DIR "/blake3/test_vectors.json");
  ASSERT_EQ(json.error(), simdjson::SUCCESS);
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(json.value());
  int cases = 0;
  for (simdjson::dom::element c : doc["cases"].get_array()) {
    const auto len = size_t(int64_t(c["input_len"]));
    const std::string_view want = c["hash"].get_string();
    std::vector<uint8_t> in(len);
    for (size_t i = 0; i < len; ++i) in[i] = uint8_t(i % 251);
    EXPECT_EQ(digest_hex(in), want.substr(0, 64)) << "input length " << len;
    ++cases;
  }
  EXPECT_EQ(cases, 35);
}

TEST(Blake3, KnownShortInputs) {
  EXPECT_EQ(digest_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(digest_hex({'a', 'b', 'c'}), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}
