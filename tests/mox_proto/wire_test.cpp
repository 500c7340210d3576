#include "mox_proto/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include "byte_list.hpp"

using namespace Mox_proto;

namespace {

using Mox_test::bytes;

}  // namespace

TEST(Wire, WritersCutToFieldWidth) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> write;
    std::string want;
  };
  const Case cases[] = {
      {"u8 -1", [](auto& o) { add_u8(o, -1); }, bytes({0xFF})},
      {"u8 256", [](auto& o) { add_u8(o, 256); }, bytes({0x00})},
      {"u16 65536", [](auto& o) { add_u16(o, 65536); }, bytes({0, 0})},
      {"u16 0x1234", [](auto& o) { add_u16(o, 0x1234); }, bytes({0x34, 0x12})},
      {"u32 -1", [](auto& o) { add_u32(o, -1); }, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"u32 2^32+5", [](auto& o) { add_u32(o, 4294967301LL); }, bytes({5, 0, 0, 0})},
      {"i32 -2", [](auto& o) { add_i32(o, -2); }, bytes({0xFE, 0xFF, 0xFF, 0xFF})},
      {"i64 -1", [](auto& o) { add_i64(o, -1); }, std::string(8, '\xFF')},
      {"i64 1", [](auto& o) { add_i64(o, 1); }, bytes({1, 0, 0, 0, 0, 0, 0, 0})},
      {"f64 1.0", [](auto& o) { add_f64(o, 1.0); }, bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"str16 ab", [](auto& o) { add_str16(o, "ab"); }, bytes({2, 0, 'a', 'b'})},
      {"str16 empty", [](auto& o) { add_str16(o, ""); }, bytes({0, 0})},
      {"str32 NUL", [](auto& o) { add_str32(o, std::string_view("\0x", 2)); }, bytes({2, 0, 0, 0, 0, 'x'})},
  };
  for (const auto& c : cases) {
    std::string out = "p";  // writers append after what is there
    c.write(out);
    EXPECT_EQ(out, "p" + c.want) << c.name;
  }
}

TEST(Wire, F32RoundsToNearestSingle) {
  std::string out;
  add_f32(out, 0.1);
  float want = 0.1f;
  std::uint32_t bits;
  std::memcpy(&bits, &want, 4);
  EXPECT_EQ(get_u32_int(out, 0), bits);
  EXPECT_EQ(bits, 0x3DCCCCCDu);  // nearest, not the truncated 0x3DCCCCCC
}

TEST(Wire, Str16RefusesOverlongStringAndAppendsNothing) {
  std::string out = "x";
  EXPECT_NO_THROW(add_str16(out, std::string(65535, 'a')));
  EXPECT_EQ(out.size(), 1u + 2 + 65535);
  out = "x";
  EXPECT_THROW(add_str16(out, std::string(65536, 'a')), std::length_error);
  EXPECT_EQ(out, "x");
}

TEST(Wire, FixedReaders) {
  const std::string ff4 = bytes({0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(rd_u32(ff4, 0)->value, 2147483647u);
  EXPECT_EQ(rd_u32(bytes({0, 0, 0, 0x80}), 0)->value, 0u);
  EXPECT_EQ(get_u32_int(ff4, 0), 4294967295u);
  EXPECT_EQ(rd_i32(ff4, 0)->value, -1);
  EXPECT_EQ(rd_u16(bytes({0xFF, 0xFF}), 0)->value, 65535);
  EXPECT_EQ(rd_u8(bytes({7, 9}), 1)->value, 9);
  EXPECT_EQ(rd_u8(bytes({7, 9}), 1)->next, 2u);
  EXPECT_EQ(rd_i64(std::string(8, '\xFF'), 0)->value, -1);
  EXPECT_EQ(get_i32(ff4, 0), -1);
  EXPECT_EQ(get_u16(bytes({0x34, 0x12}), 0), 0x1234);

  std::string f;
  add_f64(f, -1.25e300);
  EXPECT_EQ(rd_f64(f, 0)->value, -1.25e300);
  std::string nan;
  add_f64(nan, std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(rd_f64(nan, 0)->value));
}

TEST(Wire, ReadersGiveNoneWhenBytesRunOut) {
  const std::string b = bytes({1, 2, 3, 4, 5, 6, 7});
  EXPECT_FALSE(rd_u8(b, 7));
  EXPECT_FALSE(rd_u8(b, 100));
  EXPECT_FALSE(rd_u16(b, 6));
  EXPECT_FALSE(rd_u32(b, 4));
  EXPECT_FALSE(rd_i32(b, 4));
  EXPECT_FALSE(rd_f64(b, 0));  // 7 bytes left
  EXPECT_FALSE(rd_i64(b, 0));
  EXPECT_TRUE(rd_u32(b, 3));
  EXPECT_THROW(get_u8(b, 7), std::out_of_range);
  EXPECT_THROW(get_u32_int(b, 4), std::out_of_range);
}

TEST(Wire, StringReaders) {
  // The count's bit 31 is cleared: 05 00 00 80 is a 5-byte string.
  auto s = rd_str32(bytes({5, 0, 0, 0x80, 'h', 'e', 'l', 'l', 'o', '!'}), 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value, "hello");
  EXPECT_EQ(s->next, 9u);
  EXPECT_FALSE(rd_str32(bytes({5, 0, 0, 0x80, 'h', 'e', 'l', 'l'}), 0));
  EXPECT_FALSE(rd_str32(bytes({5, 0, 0}), 0));
  auto e = rd_str16(bytes({9, 0, 0}), 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, "");
  EXPECT_EQ(e->next, 3u);
  EXPECT_FALSE(rd_str16(bytes({3, 0, 'a', 'b'}), 0));
  // A huge count is not trusted: it fails when the bytes run out.
  EXPECT_FALSE(rd_str32(bytes({0xFF, 0xFF, 0xFF, 0x7F, 'a'}), 0));
}

TEST(Wire, RoundTrips) {
  std::string out;
  add_u8(out, 200);
  add_u16(out, 40000);
  add_u32(out, 2147483647);
  add_i32(out, -123456);
  add_i64(out, std::numeric_limits<std::int64_t>::min());
  add_f64(out, 3.5);
  add_str16(out, "sixteen");
  add_str32(out, std::string("a\0\xFF\n", 4));
  std::size_t o = 0;
  auto a = rd_u8(out, o);
  auto b = rd_u16(out, a->next);
  auto c = rd_u32(out, b->next);
  auto d = rd_i32(out, c->next);
  auto e = rd_i64(out, d->next);
  auto f = rd_f64(out, e->next);
  auto g = rd_str16(out, f->next);
  auto h = rd_str32(out, g->next);
  ASSERT_TRUE(h);
  EXPECT_EQ(a->value, 200);
  EXPECT_EQ(b->value, 40000);
  EXPECT_EQ(c->value, 2147483647u);
  EXPECT_EQ(d->value, -123456);
  EXPECT_EQ(e->value, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(f->value, 3.5);
  EXPECT_EQ(g->value, "sixteen");
  EXPECT_EQ(h->value, std::string("a\0\xFF\n", 4));
  EXPECT_EQ(h->next, out.size());
}

TEST(Wire, CheckU32) {
  EXPECT_TRUE(check_u32(0));
  EXPECT_TRUE(check_u32(4294967295LL));
  EXPECT_FALSE(check_u32(-1));
  EXPECT_FALSE(check_u32(4294967296LL));
}
