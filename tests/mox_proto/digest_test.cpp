/*
 * Checks that digest_string gives the known BLAKE3 values, that digest_bigstring hashes a
 * bounds-checked slice, and that digests compare by bytes.
 */
#include "mox_proto/digest.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace Mox_proto;

TEST(Digest, PublishedDigestOfEmptyAndAbc) {
  EXPECT_EQ(to_hex(digest_string("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(digest_string("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Digest, BigstringSlicesAndRefusesOutOfBounds) {
  std::vector<std::uint8_t> data = {'x', 'a', 'b', 'c', 'y'};
  EXPECT_EQ(digest_bigstring(data, 1, 3), digest_string("abc"));
  EXPECT_EQ(digest_bigstring(data, 5, 0), digest_string(""));
  // The buffer holds 5 bytes: 3 + 3 = 6 runs past the end, and offset 6 is refused even with
  // length 0, while offset 5 with length 0 is a valid empty slice.
  for (auto [off, len] : {std::pair{-1L, 1L}, {0L, -1L}, {3L, 3L}, {6L, 0L}}) {
    try {
      digest_bigstring(data, off, len);
      ADD_FAILURE() << off << "," << len;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Mox_native_core.blake3_bigstring: slice out of bounds");
    }
  }
}

TEST(Digest, EqualityAndOrdering) {
  Digest::Bytes a{}, b{};
  // Only the last byte differs, so an equality test that stopped early would miss it.
  b[31] = 1;
  EXPECT_FALSE(equal(Digest(a), Digest(b)));
  EXPECT_TRUE(equal(Digest(a), Digest(a)));
  EXPECT_LT(Digest(a), Digest(b));
  Digest::Bytes c{};
  c[0] = 1;
  EXPECT_GT(Digest(c), Digest(b));  // byte-wise, first byte first
  EXPECT_EQ(to_hex(Digest(b)).size(), 64u);
  EXPECT_EQ(to_hex(Digest(c)).substr(0, 4), "0100");
}
