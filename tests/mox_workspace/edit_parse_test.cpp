/*
 * Tests how Edit scripts are told from other text and parsed into statements. The parser gives
 * either a list of statements or an error message, and each command sits in a variant, so
 * Structure asserts success first and then walks down with std::get, which throws if the parser
 * chose another kind.
 */
#include "mox_workspace/edit_parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mox_workspace::Kesti_text;

TEST(EditParse, RecognisesScripts) {
  for (std::string s : {",s/a/b/", "x", "p", "=", "=#", "3", "{", "s2/a/b/", "g/re/p", " x/a/ ", "$d", "d;", "x y"})
    EXPECT_TRUE(is_edit_script(s)) << s;
  for (std::string s : {"hello", "go", "print", "xy", "dx", "g re", "", "  ", "s2", "s2x", "a", "(x)", "=x"})
    EXPECT_FALSE(is_edit_script(s)) << s;
}

TEST(EditParse, Delimiters) {
  for (char c : std::string("!\"#%&'*+,/:;<=>?@^|~`")) EXPECT_TRUE(is_plova_delim(c)) << c;
  // The explicit length 19 keeps the final NUL in the string; without it the constructor would
  // stop there and NUL would go untested.
  for (char c : std::string(" \taZ09$()-.[\\]_{}\n\0", 19)) EXPECT_FALSE(is_plova_delim(c)) << int(c);
  EXPECT_FALSE(is_plova_delim(char(0x80)));
  EXPECT_FALSE(is_plova_delim(char(0x7f)));
}

TEST(EditParse, TextEscapes) {
  // An unknown escape such as \q loses its backslash, while a lone backslash at the end stays.
  EXPECT_EQ(unescape_plova_text("a\\nb\\tc\\rd\\\\e\\qf\\"), "a\nb\tc\rd\\eqf\\");
}

TEST(EditParse, Structure) {
  auto s = parse_plova_script("3,5 x/a/ {\n  p\n  s/b/c/g; d\n}\n,y/\\n/");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->size(), 2u);
  const auto& first = (*s)[0];
  EXPECT_TRUE(first.address.has_value());
  const auto& loop = std::get<EditCmd::LoopCmd>(first.cmd.kind);
  EXPECT_FALSE(loop.complement);
  const auto& group = std::get<EditCmd::GroupCmd>(loop.body->cmd.kind);
  ASSERT_EQ(group.statements.size(), 3u);
  const auto& sub = std::get<EditCmd::SubCmd>(group.statements[1].cmd.kind);
  EXPECT_TRUE(sub.global);
  EXPECT_EQ(sub.count, 1);
  EXPECT_EQ(sub.replacement, "c");
  const auto& y = std::get<EditCmd::LoopCmd>((*s)[1].cmd.kind);
  EXPECT_TRUE(y.complement);
  // With no command after it, y prints.
  EXPECT_TRUE(std::holds_alternative<EditCmd::PrintCmd>(y.body->cmd.kind));

  // A count of 0 is read as 1, and \1 and & stay undecoded in the replacement.
  auto counted = parse_plova_script("s0/a/\\1&/");
  ASSERT_TRUE(counted);
  const auto& c = std::get<EditCmd::SubCmd>((*counted)[0].cmd.kind);
  EXPECT_EQ(c.count, 1);
  EXPECT_EQ(c.replacement, "\\1&");
  EXPECT_FALSE(c.global);
  // The g must follow the closing delimiter directly.
  EXPECT_FALSE(std::get<EditCmd::SubCmd>((*parse_plova_script("s/a/b g"))[0].cmd.kind).global);
}

TEST(EditParse, NestingIsBounded) {
  auto groups = [](int n) { return std::string(size_t(n), '{') + "p" + std::string(size_t(n), '}'); };
  auto loops = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "x/a/ ";
    return s + "d";
  };
  EXPECT_TRUE(parse_plova_script(groups(edit_max_nesting)));
  EXPECT_TRUE(parse_plova_script(loops(edit_max_nesting)));
  // The run of unclosed braces must give the nesting message too: the limit applies on the way
  // down, before a missing brace is noticed.
  for (const std::string& s : {groups(edit_max_nesting + 1), loops(edit_max_nesting + 1), groups(100000),
                               loops(100000), std::string(100000, '{')}) {
    auto r = parse_plova_script(s);
    ASSERT_FALSE(r) << s.size();
    EXPECT_EQ(r.error(), edit_nesting_message);
  }
}

}  // namespace
