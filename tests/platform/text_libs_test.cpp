/*
 * Checks UTF-8 validation and counting with simdutf, and reading fields and arrays with simdjson.
 */
#include <gtest/gtest.h>
#include <simdjson.h>
#include <simdutf.h>

#include <string>

TEST(Simdutf, ValidatesAndCounts) {
  const std::string good = "gr\xc3\xbc\xc3\x9f dich";
  // 0xC3 opens a two-byte sequence, but the bracket after it is no continuation byte.
  const std::string bad = "a\xc3(";
  EXPECT_TRUE(simdutf::validate_utf8(good.data(), good.size()));
  EXPECT_FALSE(simdutf::validate_utf8(bad.data(), bad.size()));
  // The 11 bytes hold 9 code points, as two letters take two bytes each.
  EXPECT_EQ(simdutf::count_utf8(good.data(), good.size()), 9u);
}

TEST(Simdjson, ParsesADocument) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(std::string(R"({"name":"mox","n":[1,2,3]})"));
  auto doc = parser.iterate(json);
  std::string_view name;
  ASSERT_EQ(doc["name"].get_string().get(name), simdjson::SUCCESS);
  EXPECT_EQ(name, "mox");
  int64_t sum = 0;
  for (auto v : doc["n"].get_array()) sum += int64_t(v.get_int64());
  EXPECT_EQ(sum, 6);
}
