/*
 * Pins down the JSON parser and printer together: text is parsed, printed compactly and parsed
 * again to an equal value, while input that is not exactly one document gives no value at all.
 */
#include "mox_node_srv/srv_common/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Json, ParsesAndPrintsCompactly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"42", "42"},
      {" true ", "true"},
      {"null", "null"},
      {"[1, 2,  3]", "[1,2,3]"},
      {"1.5", "1.5"},
      {"2.0", "2.0"},        // stays a float
      {"1e3", "1000.0"},
      {"-0.25", "-0.25"},
      {R"({"b": 1, "a": [true, null]})", R"({"b":1,"a":[true,null]})"},  // keys keep their order
      {R"("tab\there \"q\" \u0001 é")", "\"tab\\there \\\"q\\\" \\u0001 é\""},
      {"9223372036854775807", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    auto v = Json::parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(Json::to_string(*v), c.out) << c.in;
    EXPECT_EQ(Json::parse(Json::to_string(*v)), v) << c.in;
  }
}

TEST(Json, RefusesWhatIsNotOneDocument) {
  // The 100000 open brackets must come back as a plain refusal too, however deep the nesting; the
  // failure message shows their first 20 characters.
  for (std::string bad : std::vector<std::string>{"", "hello", "[1,", "1 2", "{\"a\"}", "[1, 2] x", std::string(100000, '[')})
    EXPECT_FALSE(Json::parse(bad)) << bad.substr(0, 20);
}

}  // namespace
