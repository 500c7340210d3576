/*
 * Tests the text rules that turn tags, file references and clicks into paths, addresses and
 * command words. Most tests are tables run through one function and compared with the whole
 * result. The tag tests chain quoting, reading and replacing to show that they agree on where a
 * path ends. The last test puts text in a buffer, may set a selection, and asks which words a
 * click or a sweep picks.
 */
#include "mox_workspace/kesti_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mox_workspace::Kesti_text;

TEST(KestiText, StripTrailingPunct) {
  // Stripping repeats and works at both ends: "a.txt", loses the comma and then its quotes. Full
  // stops, question marks, exclamation marks and colons stay, and text made of brackets alone
  // becomes empty.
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
  // A bar ends the path part, so a tag that starts with one has no path.
  EXPECT_EQ(parse_tag_path("| Del"), "");
  EXPECT_EQ(parse_tag_path(""), "");
}

// A file name with blanks, a bar or a leading quote survives the trip through a tag: written
// quoted, read back whole, and replaced without touching the words after it.
TEST(KestiText, TagPathsWithBlanksAreQuoted) {
  // A quote inside a quoted word is doubled, so it's here becomes 'it''s here'. A leading quote
  // forces quoting even without blanks, since it would otherwise read as an opening quote.
  struct Case {
    std::string_view path, word;
  } cases[] = {
      {"notes.md", "notes.md"},
      {"@box:my notes.md", "'@box:my notes.md'"},
      {"a|b", "'a|b'"},
      {"it's here", "'it''s here'"},
      {"'quoted'", "'''quoted'''"},
      {"tab\there", "'tab\there'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_tag_path(c.path), c.word) << c.path;
    const std::string tag = "  " + quote_tag_path(c.path) + "  Put  Del | Look";
    EXPECT_EQ(parse_tag_path(tag), c.path) << tag;
    // The end of the span is an offset into the raw tag, past the closing quote and not merely
    // past the unquoted path.
    EXPECT_EQ(tag.substr(tag_path_span(tag).end), "  Put  Del | Look") << tag;
  }
  // A quote never closed is read by the plain rule, as tags written before quoting were.
  EXPECT_EQ(parse_tag_path("'open ended Put"), "'open");

  EXPECT_EQ(replace_tag_path("'old name.md'  Put | x", "@box:old name.md"), "'@box:old name.md'  Put | x");
  EXPECT_EQ(replace_tag_path("old.md Put", "new name.md"), "'new name.md' Put");
  // The old path is compared and replaced as a whole word, quotes included; a tag without a path
  // comes back unchanged.
  EXPECT_EQ(replace_tag_path("'same one' Put", "same one"), "'same one' Put");
  EXPECT_EQ(replace_tag_path("| Del", "x"), "| Del");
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
  // The lead and the rest joined give the input again. A colon counts when a path follows it, so
  // file.go:12 has no lead, and a slash before the colon rules out a host, as in a/b:/x.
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
      {"f:99999999999999999999999:-99999999999999999999999", {"f", 2147483647, 1}},
      {"f:0x:3", {"f:0x", 3, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_path_loc(c.in), c.want) << c.in;
}

}  // namespace

namespace {

using namespace mox_workspace::Kesti_text;

TEST(KestiText, CommandBytes) {
  // The loop variable is unsigned so that bytes from 0x80 up arrive as 128 to 255 and not as
  // negative values. Form feed counts as a command byte, unlike tab and space.
  for (unsigned char c : std::string("\t\n\r |")) EXPECT_FALSE(is_cmd_char(c)) << int(c);
  for (unsigned char c : std::string("aZ09:/.,;()\f\x80\xff")) EXPECT_TRUE(is_cmd_char(c)) << int(c);
}

// Positions are the offsets of the '^' in `at`; a second '^' marks the other end of a sweep, and
// a selection is given by [ and ] in `sel` (both strings line up with the text).
struct TokenCase {
  std::string text, at, sel;
  Token_mode mode;
  std::string want;
};

TEST(KestiText, SpanOrToken) {
  const auto C = Token_mode::Command, P = Token_mode::Plumb;
  // Plumb rows look for file names and addresses, Command rows for command words. Whether Look
  // brings its arguments depends on the text around it: after the bar of a tag it does, on a first
  // line alone it does not.
  const TokenCase cases[] = {
      {"", "^", "", C, ""},
      {"", "^", "", P, ""},
      // Swept spans, trimmed, in either direction.
      {"a  Put x  b", " ^      ^", "", C, "Put x"},
      // A click on the selection or one of its ends gives the selection.
      {"see foo.go now", "    ^", "   [      ]", P, "foo.go"},
      {"see foo.go now", "          ^", "   [      ]", P, "foo.go"},
      {"see foo.go now", "           ^", "   [      ]", P, "now"},
      // Just after a word still picks it; between two spaces nothing.
      {"word  next", "    ^", "", P, "word"},
      {"word  next", "     ^", "", P, ""},
      {"word", "        ^", "", P, "word"},
      {"end with notes.md.", "              ^", "", P, "notes.md."},
      {"(see \"x.txt\")", "        ^", "", P, "x.txt"},
      // A /regexp/ after a blank, or after a file name and colon, keeps its spaces.
      {"go /two words/ x", "    ^", "", P, "/two words/"},
      {"go /two words x", "    ^", "", P, "/two"},
      {"go /usr/bin x", "    ^", "", P, "/usr/bin"},
      {"/two words/", "^", "", P, "/two words/"},
      {"a file.go:/two words/ x", "     ^", "", P, "file.go:/two words/"},
      {"a dir/f:/two words/ x", "     ^", "", P, "dir/f:/two words/"},
      {"a :/two words/ x", "  ^", "", P, ":/two words/"},
      {"a ssh:/two words/ x", "   ^", "", P, "ssh:/two"},
      {"a tcp:/two words/ x", "   ^", "", P, "tcp:/two"},
      {"a @box:/two words/ x", "   ^", "", P, "@box:/two"},
      {"a f:/two words/ x", "   ^", "", P, "f:/two"},
      {"a file.go:/two\nwords/", "     ^", "", P, "file.go:/two"},
      // Command words: arguments only for the listed words, on their line.
      {"x\nLook  some text  \nmore", "  ^", "", C, "Look some text"},
      {"x\nLook some text\nmore | Del", "  ^", "", C, "Look"},
      {"Look some text", "^", "", C, "Look"},
      {"file.go Del | Look some text", "              ^", "", C, "Look some text"},
      {"file.go Del | Look some text", "        ^", "", C, "Del"},
      {"Edit ,s/a/b/\nnext", " ^", "", C, "Edit ,s/a/b/"},
      {"tag | x\nEdit ,d", "          ^", "", C, "Edit ,d"},
      {"x\nLook   \nmore", "  ^", "", C, "Look"},
      {"x\nLooks at it", "  ^", "", C, "Looks"},
      {"x\nGet\r\nmore", "  ^", "", C, "Get"},
      {"a|Put", "  ^", "", C, "Put"},
      {"Put|a", "  ^", "", C, "Put"},
  };
  for (const auto& c : cases) {
    TextBuffer b = of_string(c.text);
    // An offset may lie past the end of the text: the row with "word" clicks at 8 in a text of 4
    // and still gets the word.
    size_t a = c.at.find('^');
    size_t z = c.at.find('^', a + 1);
    // One caret means a click, which is a sweep with both ends at the same offset.
    if (z == std::string::npos) z = a;
    // In the foo.go rows the brackets stand at 3 and 10, so the selection takes in the blank at 3
    // and the expected result is the trimmed text.
    if (size_t s0 = c.sel.find('['); s0 != std::string::npos) set_selection(b, int64_t(s0), int64_t(c.sel.find(']')));
    EXPECT_EQ(extract_span_or_token(b, int64_t(a), int64_t(z), c.mode), c.want)
        << '"' << c.text << "\" at " << a << "," << z;
    // A sweep made from right to left must give the same text.
    if (z != a) {
      EXPECT_EQ(extract_span_or_token(b, int64_t(z), int64_t(a), c.mode), c.want) << c.text;
    }
  }
}

}  // namespace
