/*
 * Feeds literal strings to the daemon's text helpers and compares what they parse or format, from
 * tree tags and panel headers to agent transcripts and canvas cells. The tests share no state, so
 * their order does not matter. Tables are run in a loop that streams the input into the failure
 * message, which tells the failing row apart.
 */
#include "mox_node_srv/daemon/daemon_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Daemon_mjval;
namespace cv = mox_workspace::canvas;

TEST(DaemonText, TagFiltersAndSlashes) {
  struct Case { std::string tag, filter; };
  const Case cases[] = {
      {"src/  Up  Get  New  Del | Filter   *.cpp  ", "*.cpp"},
      {"src/ | Sort name", ""},
      {"src/ no bar", ""},
      {"src/ | Filter a\nFilter b", "a"},
      {format_tree_tag("x/", ""), ""},
      {format_tree_tag("x/", "*.md"), "*.md"},
      // No path word, and a bar inside a quoted one.
      {"| Filter x", "x"},
      {format_tree_tag("a|b c/", "*.md"), "*.md"},
  };
  // The filter is what follows the word Filter after the bar, trimmed and cut at the line end, so
  // "Filter a\nFilter b" gives "a". No bar, or another word after it, gives an empty string.
  for (auto& c : cases) EXPECT_EQ(extract_tag_pipe_filter(c.tag), c.filter) << c.tag;
  EXPECT_EQ(format_tree_tag("a/", ""), "a/  Up  Get  New  Del | Filter ");
  EXPECT_EQ(ensure_trailing_slash(""), "./");
  EXPECT_EQ(ensure_trailing_slash("."), "./");
  EXPECT_EQ(ensure_trailing_slash("a/"), "a/");
  EXPECT_EQ(ensure_trailing_slash("a"), "a/");
  EXPECT_TRUE(is_notebook_filename("Notes.MD"));
  EXPECT_TRUE(is_notebook_filename("x.nb"));
  EXPECT_FALSE(is_notebook_filename("x.mdx"));
}

TEST(DaemonText, DirectoryOfPanelHeader) {
  struct Case { bool dir; std::string header, want; };
  const Case cases[] = {
      {false, "src/lib/main.cpp", "src/lib"},
      {false, "main.cpp", "."},
      {false, "/etc", "/"},
      {true, "src//lib/", "src/lib"},
      {true, "src/./lib", "src/lib"},
      {false, "src/lib/", "src/lib"},
      {false, "proj/+Errors", "proj"},
      {false, "+Errors", "."},
      {false, "agent://x/y", "."},
      {false, "  ", "."},
      {false, "./", "."},
      {false, "C:/x.txt", "C:/"},
  };
  for (auto& c : cases) EXPECT_EQ(dir_of_rel_header(c.dir, c.header), c.want) << c.header;
}

TEST(DaemonText, AgentTranscriptSplit) {
  // The marker counts at a line start: the second line begins at 6, so its marker at 8 is skipped,
  // and the third begins at 14.
  EXPECT_EQ(find_all_agent_prompt_positions(">>> a\nx >>> b\n>>> c"), (std::vector<std::size_t>{0, 14}));
  // A marker inside a line is not a prompt: the whole body is the prompt.
  auto [h0, p0] = extract_agent_history_and_prompt("  say >>> hi  ");
  EXPECT_EQ(h0, "");
  EXPECT_EQ(p0, "say >>> hi");
  auto [h1, p1] = extract_agent_history_and_prompt("intro\n>>>  only one ");
  EXPECT_EQ(h1, "");
  EXPECT_EQ(p1, "only one");
  auto [h2, p2] =
      extract_agent_history_and_prompt("pre\n>>> q1\nanswer\n  [media #3 png]\n>>> q2\nmore\n>>> next ");
  EXPECT_EQ(h2, ">>> q1\nanswer\n>>> q2\nmore");
  EXPECT_EQ(p2, "next");
  std::string big = ">>> q\n" + std::string(20000, 'a') + "END\n>>> p";
  auto [h3, p3] = extract_agent_history_and_prompt(big);
  // Before the cut the history has 6 + 20000 + 3 = 20009 characters. The tail is kept, so the
  // newest text, here END, survives.
  EXPECT_EQ(h3.size(), agent_history_max);
  EXPECT_TRUE(h3.ends_with("END"));
  EXPECT_EQ(p3, "p");
}

TEST(DaemonText, KeyValueLines) {
  std::vector<std::string> lines = {"  Title: Hello World ", "size: 1 2", "size: 3 4"};
  EXPECT_EQ(parse_kv_str(lines, "title", "d"), "Hello World");
  EXPECT_EQ(parse_kv_str(lines, "size", "d"), "1 2");
  EXPECT_EQ(parse_kv_str(lines, "bg", "d"), "d");
  // The key in the line matches in any case, but the requested key is taken as given, so callers
  // must ask in lower case or they get the default.
  EXPECT_EQ(parse_kv_str(lines, "Title", "d"), "d");
}

TEST(DaemonText, DeclarativeCanvasCells) {
  auto c = eval_declarative_canvas_cell(Srv_common::Theme::Dark, 9, "size: 300 200\nbg: #102030\nCIRCLE 150 100 40 #ff8800ff\n");
  EXPECT_EQ(c.id, 9);
  EXPECT_EQ(c.width, 300);
  EXPECT_EQ(c.height, 200);
  EXPECT_EQ(c.bg, 0x102030ff);
  ASSERT_EQ(c.prims.size(), 1u);
  // The circle becomes a square with rounded corners: centre 150,100 and radius 40 give x 110, y
  // 60, sides of 80 and a corner radius of 40.
  EXPECT_EQ(std::get<cv::Rect>(c.prims[0]),
            (cv::Rect{110, 60, 80, 80, 40, static_cast<mox_workspace::Colour>(0xff8800ffu), 0}));

  struct Size { std::string src; int w, h; };
  const Size sizes[] = {{"size: 5000 10", 1600, 32}, {"size: 300x200", 520, 200}, {"", 520, 200},
                        {"size: 40 x", 520, 200}, {"size: 1 2 3", 520, 200}};
  // Two numbers are clamped, 5000 down to 1600 and 10 up to 32. Other shapes give the whole
  // default of 520 by 200, so the 40 in "size: 40 x" is not used.
  for (auto& s : sizes) {
    auto k = eval_declarative_canvas_cell(Srv_common::Theme::Light, 1, s.src);
    EXPECT_EQ(k.width, s.w) << s.src;
    EXPECT_EQ(k.height, s.h) << s.src;
    EXPECT_EQ(k.bg, static_cast<mox_workspace::Colour>(0xf8f9faffu)) << s.src;
  }
  EXPECT_EQ(eval_declarative_canvas_cell(Srv_common::Theme::Dark, 1, "bg: nope").bg, 0x090909ff);

  // A canvas block wins over every declarative line.
  auto blk = eval_declarative_canvas_cell(Srv_common::Theme::Dark, 1, "size: 300 200\n@canvas 64 48\n@endcanvas\n");
  EXPECT_EQ(blk.width, 64);
  EXPECT_EQ(blk.height, 48);
}

TEST(DaemonText, CircleAndPrimitiveLines) {
  auto r = parse_circle_or_prim("circle 10 10 0 #aabbcc");
  ASSERT_TRUE(r);
  // A radius of 0 is raised to 1, so the corner is 10 - 1 = 9 and the sides are 2.
  EXPECT_EQ(std::get<cv::Rect>(*r), (cv::Rect{9, 9, 2, 2, 1, static_cast<mox_workspace::Colour>(0xaabbccffu), 0}));
  auto s = parse_circle_or_prim("CIRCLE 0 0 5 #000000ff #ffffffff extra");
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<cv::Rect>(*s).stroke, static_cast<mox_workspace::Colour>(0xffffffffu));
  for (const char* none : {"CIRCLE 1 2 3 zz", "CIRCLE 1 2 x #fff000", "# CIRCLE 1 2 3 #ffffff", "// x", "", "size: 3 4",
                           "CIRCLE 1 2 3"})
    EXPECT_FALSE(parse_circle_or_prim(none)) << none;
  EXPECT_TRUE(parse_circle_or_prim("RECT 1 2 3 4 0 #ffffffff #000000ff"));
}

TEST(DaemonText, ReservedActionWords) {
  // Case and outer blanks are ignored, and "@keys" matches as a prefix. The theme word needs its
  // colon, so a bare "@theme" is not reserved.
  for (const char* yes : {"@keys", "  @KEYSxyz ", "@theme:dark", "@tree_up", "@del-pref:a", "@connect"})
    EXPECT_TRUE(is_reserved_action_token(yes)) << yes;
  for (const char* no : {"@theme", "@remote:x", "keys", "@mux", ""}) EXPECT_FALSE(is_reserved_action_token(no)) << no;
}

}  // namespace
