// The size text and the pacing of a foreground download's progress lines.
#include <gtest/gtest.h>

#include "mox_node_cli/local_model_cmds.hpp"

namespace {

using namespace Local_model_cmds;

TEST(LocalModelCmds, SizeText) {
  struct Case {
    int64_t bytes;
    std::string want;
  };
  // The values sit on both sides of each unit change. The unit is picked before rounding: 1048575
  // is still below 1 MiB, so 1023.999 KiB prints as 1024.0 KiB. GiB takes two decimals.
  for (const auto& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KiB"},
                                         {1536, "1.5 KiB"},
                                         {1048575, "1024.0 KiB"},
                                         {1048576, "1.0 MiB"},
                                         {1073741823, "1024.0 MiB"},
                                         {1073741824, "1.00 GiB"},
                                         {5'000'000'000, "4.66 GiB"}})
    EXPECT_EQ(fmt_size(c.bytes), c.want) << c.bytes;
}

TEST(LocalModelCmds, ProgressLinesComeEveryTwoPoints) {
  // 0.5, 1.9, 2.6 and 4.7 percent: lines for 1.9 and 4.7 only.
  double last = -1.0;
  // The inner assignment moves last only when a line is due. From -1, 0.5 is 1.5 points on and
  // skipped; 1.9 is written; 2.6 is then just 0.7 past it, and 4.7 is 2.8 past.
  std::vector<double> written;
  for (double pct : {0.5, 1.9, 2.6, 4.7})
    if (progress_line_due(pct, last)) written.push_back(last = pct);
  EXPECT_EQ(written, (std::vector<double>{1.9, 4.7}));
}

}  // namespace
