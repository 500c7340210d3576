#include "mox_workspace/text_columns.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mox_workspace/text_helpers.hpp"

namespace {

using namespace mox_workspace;

TEST(TextColumns, ColumnsCountCharactersWideOnesTwiceAndTabStops) {
  struct Case {
    std::string line;
    int columns;
  } cases[] = {
      {"hello", 5},
      {"héllo wörld", 11},
      {"┌──┐", 4},
      {"日本語", 6},
      {"ｆｕｌｌ", 8},       // fullwidth Latin
      {"e\xCC\x81", 1},       // e and a combining acute
      {"a\tb", 5},
      {"日\tb", 5},           // the tab stop after a wide character is the grid's
      {"\xFF\xFEx", 3},       // broken bytes are one cell each
      {"한국어", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(columns_of(c.line), c.columns) << c.line;
}

TEST(TextColumns, BytesAndColumnsRoundTripOnCharacterBoundaries) {
  const std::string line = "aé日\tz";  // a:0 é:1 日:2-3 tab:4-7 z:8
  struct Case {
    std::size_t byte;
    int column;
  } at[] = {{0, 0}, {1, 1}, {3, 2}, {6, 4}, {7, 8}, {8, 9}};
  for (const auto& c : at) {
    EXPECT_EQ(column_of_byte(line, c.byte), c.column) << c.byte;
    EXPECT_EQ(byte_of_column(line, c.column), c.byte) << c.column;
  }
  // Inside a wide character or a tab run a column goes to the boundary before it.
  EXPECT_EQ(byte_of_column(line, 3), 3u);
  EXPECT_EQ(byte_of_column(line, 6), 6u);
  EXPECT_EQ(byte_of_column(line, 99), line.size());
  EXPECT_EQ(column_of_byte(line, 99), 9);
}

TEST(TextColumns, TabsExpandToTheGridsStops) {
  EXPECT_EQ(expand_tabs_4("日\tx"), "日  x");
  EXPECT_EQ(expand_tabs_4("é\tx"), "é   x");
  EXPECT_EQ(expand_tabs_4("ab\tc\td"), "ab  c   d");
}

}  // namespace
