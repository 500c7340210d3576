// JSON and MJVAL: documents written as MJVAL, MJVAL read back as compact JSON, and the
// refusals of bytes that are not one value.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "../mox_proto/hex_dump.hpp"
#include "mox_node_srv/janet_ctl/json_mjval.hpp"
#include "mox_proto/janet_ctl/wire.hpp"

namespace {

using namespace Janet_ctl;
namespace W = Janet_ctl_wire;

// Renders bytes as uppercase pairs split by spaces, so the tables below can hold their expected
// bytes as text and a failure prints both sides readably.
std::string hex(std::string_view b) { return hex_dump::hex(b, hex_dump::Digits::upper, " "); }

// Hands f an empty string and returns what f appended, which lets a table row build its input in
// place with the wire writers.
std::string mj(std::function<void(std::string&)> f) {
  std::string b;
  f(b);
  return b;
}

TEST(JanetCtlJson, DocumentsBecomeMjval) {
  struct Case {
    std::string json;
    bool keywords;
    std::string want;
  };
  // Each value is a tag byte and its payload, with numbers little-endian. In the third row 07 and
  // the count 5 open the array, 03 leads the eight bytes of 1, 04 the double 2.5, 05 a length of 1
  // and then 78, while 00 (null) and 02 (true) have no payload. The keywords flag changes the tag
  // of an object key from 05 to 06 and nothing else. The value 18446744073709551615 rounds to 2^64
  // as a double.
  const std::vector<Case> cases = {
      {"[]", false, "07 00 00 00 00"},
      {"{}", true, "08 00 00 00 00"},
      {"[1, 2.5, \"x\", null, true]", false,
       "07 05 00 00 00 03 01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 04 40 05 01 00 00 00 78 00 02"},
      {"{\"a\": 1}", true, "08 01 00 00 00 06 01 00 00 00 61 03 01 00 00 00 00 00 00 00"},
      {"{\"a\": 1}", false, "08 01 00 00 00 05 01 00 00 00 61 03 01 00 00 00 00 00 00 00"},
      // Beyond the signed range: a double.
      {"18446744073709551615", false, "04 00 00 00 00 00 00 F0 43"},
      {"false", false, "01"},
  };
  for (const auto& c : cases) {
    auto got = json_decode_mjval(c.json, c.keywords);
    ASSERT_TRUE(got) << c.json << ": " << got.error();
    EXPECT_EQ(hex(*got), c.want) << c.json;
    // The tree writer agrees with the element writer wherever both read the same numbers.
    if (auto tree = Json::parse(c.json); tree && c.json[0] != '1') {
      // The first-character test leaves out just the 18446744073709551615 row, the one document
      // here that begins with 1.
      std::string b;
      write_json_mjval(c.keywords, b, *tree);
      EXPECT_EQ(hex(b), c.want) << "tree " << c.json;
    }
  }
  // Duplicate members all stay, in order.
  auto dup = json_decode_mjval("{\"a\":1,\"a\":2}", false);
  ASSERT_TRUE(dup);
  auto back = rd_mjval_to_json(*dup, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(json_text(back->first), "{\"a\":1,\"a\":2}");
  EXPECT_FALSE(json_decode_mjval("[1,", false));
}

TEST(JanetCtlJson, NewlineDelimitedDocuments) {
  // The bad middle line is dropped and the array header counts the two values that parsed, not the
  // three lines.
  auto three = ndjson_decode_mjval("1\nnot json\n2\n", false);
  ASSERT_TRUE(three);
  EXPECT_EQ(hex(*three), "07 02 00 00 00 03 01 00 00 00 00 00 00 00 03 02 00 00 00 00 00 00 00");
  // With text present but no line that parses, the result is an error; blank lines alone are no
  // failure and give the empty array below.
  EXPECT_FALSE(ndjson_decode_mjval("not json", false));
  auto none = ndjson_decode_mjval("\n  \n", false);
  ASSERT_TRUE(none);
  EXPECT_EQ(hex(*none), "07 00 00 00 00");
}

TEST(JanetCtlJson, MjvalBecomesCompactJson) {
  struct Case {
    std::string name, bytes, want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"keyword value", mj([](std::string& b) { W::mj_put_kw(b, "stop"); }), "\"stop\""},
      {"integer and keyword keys", mj([](std::string& b) {
         // The header counts pairs, so 2 is followed by four values, each key directly before its
         // value.
         W::mj_put_tbl_header(b, 2);
         W::mj_put_i64(b, 7), W::mj_put_nil(b);
         W::mj_put_kw(b, "k"), W::mj_put_i64(b, -5);
       }),
       "{\"7\":null,\"k\":-5}"},
      {"other keys print as JSON", mj([](std::string& b) {
         W::mj_put_tbl_header(b, 2);
         W::mj_put_bool(b, true), W::mj_put_i64(b, 1);
         W::mj_put_i64(b, -5), W::mj_put_i64(b, 2);
       }),
       "{\"true\":1,\"-5\":2}"},
      {"floats by %.17g", mj([](std::string& b) {
         // Seventeen significant digits are enough to read the same double back, which is why 0.1
         // gains its long tail. The double 2.0 prints as a bare 2, so the text no longer tells it
         // from an integer.
         W::mj_put_arr_header(b, 3);
         W::mj_put_f64(b, 0.1), W::mj_put_f64(b, 2.0), W::mj_put_f64(b, 1e300);
       }),
       "[0.10000000000000001,2,1.0000000000000001e+300]"},
      {"non-finite numbers are null", mj([=](std::string& b) {
         W::mj_put_arr_header(b, 3);
         W::mj_put_f64(b, nan), W::mj_put_f64(b, inf), W::mj_put_f64(b, -inf);
       }),
       "[null,null,null]"},
      {"escapes", mj([](std::string& b) { W::mj_put_str(b, std::string("\"\\\b\t\n\f\r\x01/", 9)); }),
       "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001/\""},
      {"table of keyword k to string v", mj([](std::string& b) {
         W::mj_put_tbl_header(b, 1);
         W::mj_put_kw(b, "k"), W::mj_put_str(b, "v");
       }),
       "{\"k\":\"v\"}"},
  };
  for (const auto& c : cases) {
    auto v = rd_mjval_to_json(c.bytes, 0);
    ASSERT_TRUE(v) << c.name;
    // The second member is the offset just past the value read; equality with the size shows that
    // the reader consumed every byte.
    EXPECT_EQ(v->second, c.bytes.size()) << c.name;
    EXPECT_EQ(json_text(v->first), c.want) << c.name;
  }
}

TEST(JanetCtlJson, InvalidMjvalIsRefused) {
  std::string deep;
  // The <= writes one header more than max_mjval_depth. Each array holds one element and the nil
  // below completes the innermost, so depth is the only ground for refusal.
  for (int i = 0; i <= max_mjval_depth; ++i) W::mj_put_arr_header(deep, 1);
  W::mj_put_nil(deep);
  // The explicit lengths matter where a literal holds a zero byte: without the 6, the last byte of
  // that row would be lost. Its count is 0x7FFFFFFF with a single byte behind it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown tag", "\x09"},
      {"empty", ""},
      {"cut integer", std::string("\x03\x01\x02", 3)},
      {"count past the bytes", std::string("\x07\xFF\xFF\xFF\x7F\x00", 6)},
      {"table missing its value", mj([](std::string& b) { W::mj_put_tbl_header(b, 1), W::mj_put_kw(b, "a"); })},
      {"deeper than the limit", deep},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(rd_mjval_to_json(bytes, 0)) << name;
}

}  // namespace
