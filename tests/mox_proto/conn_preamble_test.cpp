/*
 * Pins the 16-byte connection preamble: its exact bytes, the round trip through encode and decode,
 * and the order in which decode reports errors. The tests build a value with rpc(), encode it,
 * then change or cut bytes by offset, so they depend on the fixed layout.
 */
#include "mox_proto/conn_preamble.hpp"

#include <gtest/gtest.h>

using namespace Mox_proto;
namespace cp = Mox_proto::conn_preamble;

namespace {

ConnPreamble rpc(std::uint16_t flags, std::int64_t viewer, std::uint32_t seq) {
  return {PreambleKind::Rpc, flags, Viewer_id::of_u32_exn(viewer), Seq_id::of_u32(seq)};
}

}  // namespace

TEST(ConnPreamble, EncodesTheDocumentedBytes) {
  // Bytes 0-3 are the magic, 4 the kind (Rpc is 3), 5 reserved, then little-endian flags at 6,
  // viewer at 8 and sequence number at 12. The explicit length 16 keeps the zero bytes, which
  // would end a plain literal.
  EXPECT_EQ(cp::encode(rpc(1, 1, 1)),
            std::string("1TSM\x03\x00\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00", 16));
  EXPECT_EQ(cp::encode({PreambleKind::Push, 0, Viewer_id::of_u32_exn(1), Seq_id::first()})[4], 5);
}

TEST(ConnPreamble, RoundTripKeepsAll32Bits) {
  auto p = rpc(0xFFFF, 4294967295LL, 4294967295u);
  auto d = cp::decode(cp::encode(p), 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, p);
  // second is the offset just past the preamble, counted from the start of the input: 0 + 16 here,
  // 3 + 16 = 19 below.
  EXPECT_EQ(d->second, 16u);
  // Inside a longer string at offset 3.
  auto in = "abc" + cp::encode(p) + "tail";
  d = cp::decode(in, 3);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, p);
  EXPECT_EQ(d->second, 19u);
}

TEST(ConnPreamble, AllSixKindsDecode) {
  for (int k = 1; k <= 6; ++k) {
    auto b = cp::encode(rpc(0, 1, 1));
    b[4] = static_cast<char>(k);
    ASSERT_TRUE(cp::decode(b, 0)) << k;
    EXPECT_EQ(cp::kind_to_u8(cp::decode(b, 0)->first.kind), k);
  }
}

TEST(ConnPreamble, ErrorsInOrder) {
  const auto good = cp::encode(rpc(1, 1, 1));
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t off;
    Preamble_error want;
  };
  auto with = [&](std::size_t i, char c) {
    auto b = good;
    b[i] = c;
    return b;
  };
  // Both the magic and the kind are wrong here, which shows that the magic is checked first.
  auto bad_both = with(0, 'X');
  bad_both[4] = 0;
  const Case cases[] = {
      {"15 bytes", good.substr(0, 15), 0, {Preamble_error::Truncated}},
      {"offset past end", good, 17, {Preamble_error::Truncated}},
      {"offset 1", good, 1, {Preamble_error::Truncated}},
      {"wrong magic", with(3, 'm'), 0, {Preamble_error::Bad_magic}},
      {"magic before kind", bad_both, 0, {Preamble_error::Bad_magic}},
      {"kind 0", with(4, 0), 0, {Preamble_error::Unknown_tag, 0}},
      {"kind 7", with(4, 7), 0, {Preamble_error::Unknown_tag, 7}},
  };
  for (const auto& c : cases) {
    auto d = cp::decode(c.bytes, c.off);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error(), c.want) << c.name;
  }
  EXPECT_TRUE(cp::decode(with(5, '\xFF'), 0)) << "reserved byte ignored";
}
