#include "mox_workspace/kesti_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mox_workspace::Kesti_text;

TEST(KestiText, StripTrailingPunct) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"(file.go)", "file.go"}, {"\"a.txt\",", "a.txt"}, {"[x];", "x"}, {"end.", "end."}, {"what?!", "what?!"},
      {"a:", "a:"}, {"{}", ""}, {"", ""}, {"'q'", "q"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_trailing_punct(c.in), c.out) << c.in;
}

TEST(KestiText, TagPath) {
  EXPECT_EQ(parse_tag_path("  /src/main.c Del Put | Look"), "/src/main.c");
  EXPECT_EQ(parse_tag_path("notes.md\tGet"), "notes.md");
  EXPECT_EQ(parse_tag_path("| Del"), "");
  EXPECT_EQ(parse_tag_path(""), "");
}

TEST(KestiText, LeadingHostOrDrive) {
  struct Case {
    std::string in, lead, rest;
  } cases[] = {
      {"box:/etc/hosts", "box:", "/etc/hosts"},
      {"file.go:12", "", "file.go:12"},
      {"@gpu:C:\\work", "@gpu:C:", "\\work"},
      {"@gpu:notes.md", "@gpu:", "notes.md"},
      {"C:\\dir\\f.txt", "C:", "\\dir\\f.txt"},
      {":/x", "", ":/x"},
      {"nocolon", "", "nocolon"},
      {"box:~/x", "box:", "~/x"},
      {"box:..", "box:", ".."},
      {"a/b:/x", "", "a/b:/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(split_leading_host_or_drive(c.in), std::make_pair(c.lead, c.rest)) << c.in;
}

TEST(KestiText, PathAddr) {
  struct Case {
    std::string in;
    Path_addr want;
  } cases[] = {
      {"file.go:/two words/", {"file.go", "/two words/"}},
      {"file.go:42", {"file.go", "42"}},
      {"file.go:#120", {"file.go", "#120"}},
      {"file.go:word", {"file.go:word", std::nullopt}},
      {":/needle/", {"", "/needle/"}},
      {"  notes.md),", {"notes.md", std::nullopt}},
      {"ssh://box/x:1", {"ssh://box/x:1", std::nullopt}},
      {"local:12", {"local:12", std::nullopt}},
      {"box:/etc/hosts:3", {"box:/etc/hosts", "3"}},
      {"", {"", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_path_addr(c.in), c.want) << c.in;
}

TEST(KestiText, PathLoc) {
  struct Case {
    std::string in;
    Path_loc want;
  } cases[] = {
      {"notes.md", {"notes.md", 1, 1}},
      {"notes.md:12", {"notes.md", 12, 1}},
      {"notes.md:12:7", {"notes.md", 12, 7}},
      {"notes.md:0", {"notes.md", 1, 1}},
      {"notes.md:-4:0", {"notes.md", 1, 1}},
      {"notes.md:0x10:1_0", {"notes.md", 16, 10}},
      {"C:\\x\\y.txt:3", {"C:\\x\\y.txt", 3, 1}},
      {"C:\\x\\y.txt:3:9", {"C:\\x\\y.txt", 3, 9}},
      {"@box:12", {"@box:12", 1, 1}},
      {"local:5", {"local:5", 1, 1}},
      {"ssh://box:22", {"ssh://box:22", 1, 1}},
      {"tcp://h:1:2", {"tcp://h:1:2", 1, 1}},
      {"(notes.md:12:3),", {"notes.md", 12, 3}},
      {"a:b:c", {"a:b:c", 1, 1}},
      {"host:/f:99999999999999", {"host:/f", 2147483647, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_path_loc(c.in), c.want) << c.in;
}

}  // namespace
