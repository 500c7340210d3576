/*
 * Checks how a line of program output becomes plain text, and how the note about dropped lines is
 * written and read back. The first test compares each raw line with the text expected from it. The
 * second sends notes through writer and parser, fixes the exact wording once, and then offers the
 * parser lines that only resemble a note.
 */
#include "mox_workspace/output_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using mox_workspace::Earlier_lines;
using mox_workspace::earlier_lines_note;
using mox_workspace::parse_earlier_lines_note;
using mox_workspace::plain_output_line;

// Each script the workspace shows, with a combining mark: colour codes go, the characters stay.
TEST(OutputText, ColourCodesGoAndRedrawnLinesKeepTheirLastForm) {
  // Text after a carriage return replaces what stood before it, so ` 10%\r 50%\r100%` leaves
  // `100%`. Carriage returns at the very end erase nothing: `progress 100%\r` keeps its text.
  struct Case {
    std::string line, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;32;40mcafé\x1b[m déjà", "café déjà"},
      {"\x1b[38;5;196mПривет\x1b[39m мир", "Привет мир"},
      {"\x1b[38:2::255:0:0m日本語\x1b[0m テキスト", "日本語 テキスト"},
      {"e\xcc\x81\x1b[0m", "e\xcc\x81"},
      {" 10%\r 50%\r100%", "100%"},
      {"downloading… 10%\r\x1b[Kdownloading… done", "downloading… done"},
      {"progress 100%\r", "progress 100%"},
      {"crlf line\r\r", "crlf line"},
      {"\r", ""},
      {"Ёлка\r\x1b[2KЁж", "Ёж"},
      // Not colour or line erasing: kept as the program wrote it.
      {"\x1b[2Jclear", "\x1b[2Jclear"},
      {"\x1b]0;title\x07rest", "\x1b]0;title\x07rest"},
      {"\x1b[31", "\x1b[31"},
      {"lone \x1b", "lone \x1b"},
      {"\x1b[?25lhidden", "\x1b[?25lhidden"},
      // Bytes that are no UTF-8 pass through untouched.
      {"\xff\xfe\x1b[0m\xc3", "\xff\xfe\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_output_line(c.line), c.want) << c.line;
}

TEST(OutputText, TheEarlierLinesNoteReadsBackAndNothingElseDoes) {
  // Nine thousand million does not fit in 32 bits, so the line count has to stay wider on the way
  // out and back.
  for (Earlier_lines n : {Earlier_lines{101, 7}, Earlier_lines{0, 1}, Earlier_lines{9'000'000'000, 123456}})
    EXPECT_EQ(parse_earlier_lines_note(earlier_lines_note(n)), n) << earlier_lines_note(n);
  EXPECT_EQ(earlier_lines_note({101, 7}), "[mox] 101 earlier line(s) of job #7 not kept");
  // Near misses: a number absent, signed, followed by a letter, written in non-ASCII digits or too
  // large for 64 bits, and extra characters at either end.
  for (std::string_view line :
       {"", "[mox] earlier line(s) of job #7 not kept", "[mox] 1 earlier line(s) of job # not kept",
        "[mox] -1 earlier line(s) of job #7 not kept", "[mox] 1x earlier line(s) of job #7 not kept",
        "[mox] 1 earlier line(s) of job #7 not kept!", " [mox] 1 earlier line(s) of job #7 not kept",
        "[mox] ١ earlier line(s) of job #7 not kept", "[mox] 99999999999999999999 earlier line(s) of job #7 not kept"})
    EXPECT_FALSE(parse_earlier_lines_note(line)) << line;
}

}  // namespace
