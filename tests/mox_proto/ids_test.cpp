/*
 * Checks the range and error text of the 32-bit id conversions, the ordering and equality of ids,
 * and how sequence numbers advance.
 */
#include "mox_proto/ids.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using namespace Mox_proto;

TEST(Ids, OfU32ExnRangeAndErrorText) {
  struct Case {
    const char* what;
    std::function<std::int64_t(std::int64_t)> conv;
  };
  const Case cases[] = {
      {"Viewer_id.of_u32_exn", [](std::int64_t v) { return Viewer_id::of_u32_exn(v).to_int(); }},
      {"Node_id.of_u32_exn", [](std::int64_t v) { return Node_id::of_u32_exn(v).to_int(); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.conv(0), 0) << c.what;
    EXPECT_EQ(c.conv(4294967295LL), 4294967295LL) << c.what;
    // The first values outside the range on either side, -1 and 2^32.
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{4294967296LL}}) {
      try {
        c.conv(bad);
        ADD_FAILURE() << c.what << " accepted " << bad;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.what);
      }
    }
  }
}

TEST(Ids, ViewerIdsOrderAsIntegers) {
  // Read as a signed 32-bit number, 3000000000 would be -1294967296 and sort before 2.
  EXPECT_LT(Viewer_id::of_u32_exn(2), Viewer_id::of_u32_exn(3000000000LL));
  EXPECT_EQ(Node_id::of_u32_exn(7), Node_id::of_u32_exn(7));
}

TEST(Ids, SeqIdStartsAtOneAndWrapsPastZero) {
  EXPECT_EQ(Seq_id::first().to_int(), 1);
  EXPECT_EQ(Seq_id::first().next().to_int(), 2);
  // The step after the largest value gives 1, so next() skips 0 here.
  EXPECT_EQ(Seq_id::of_u32(4294967295u).next().to_int(), 1);
}
