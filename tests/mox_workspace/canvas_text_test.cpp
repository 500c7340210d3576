/*
 * Checks the line-based text form of canvases in both directions. A canvas is built with create,
 * written by encode_canvas and read back by decode_canvas_stream, which separates canvas blocks
 * from plain lines; decode_prim and the colour functions are also tested alone. Most round trips
 * compare whole canvases, so they use id 1: the text carries no id and the reader numbers blocks
 * from 1.
 */
#include "mox_workspace/canvas_text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>

#include "test_artifacts.hpp"

using namespace mox_workspace;
using namespace mox_workspace::canvas;

namespace {

// Constants with the top bit set, such as 0xff0000ff, go through this explicit cast, while smaller
// ones are written bare.
Colour rgba(std::uint32_t v) { return static_cast<Colour>(v); }

}  // namespace

TEST(Canvas, CreateClampsSidesAndDefaultsBackground) {
  // Sides are held within 16 to 2048, so 10 becomes 16 and 5000 becomes 2048. A missing background
  // becomes 0x090909ff.
  auto c = create(3, 10, 5000, std::nullopt, {});
  EXPECT_EQ(c.width, 16);
  EXPECT_EQ(c.height, 2048);
  EXPECT_EQ(c.bg, 0x090909ff);
  // Both limits are inclusive, and a given background is kept as it is.
  auto d = create(3, 16, 2048, rgba(0xff0000ff), {});
  EXPECT_EQ(d.width, 16);
  EXPECT_EQ(d.height, 2048);
  EXPECT_EQ(d.bg, rgba(0xff0000ff));
  EXPECT_EQ(create(1, -7, 0, std::nullopt, {}).width, 16);
}

TEST(CanvasText, DecodeRgbaHex) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  // One prefix, "#" or "0x" in either case, is optional. Six digits get ff appended as the last
  // byte, so #78a9ff reads as 0x78a9ffff, and eight are taken as they stand. Blanks around the
  // colour are ignored but a blank inside it rejects it, as does any other digit count.
  const Case cases[] = {
      {"#78a9ff", 0x78a9ffff},   {"78a9ffff", 0x78a9ffff}, {"0X78A9FFFF", 0x78a9ffff},
      {" \t#78a9ffff\r\n", 0x78a9ffff}, {"#F4F4F4", 0xf4f4f4ff}, {"00000000", 0x00000000},
      {"0x12345678", 0x12345678}, {"#fff", std::nullopt},      {"#78a9ff8", std::nullopt},
      {"#f4f4f4f", std::nullopt}, {"#78a9 ffff", std::nullopt}, {"", std::nullopt},
      {"##78a9ff", std::nullopt}, {"#78a9fg", std::nullopt},  {"#78a9ffff00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_rgba_hex(c.text);
    // A missing want means the text must be rejected. Zero is a valid colour, so it cannot serve
    // as the failure mark.
    if (c.want)
      EXPECT_EQ(got, rgba(*c.want)) << c.text;
    else
      EXPECT_FALSE(got) << c.text;
  }
}

TEST(CanvasText, EncodeRgbaHexIsUnsigned) {
  // With its top bit set, this value would come out wrong if it were formatted as a negative
  // number.
  EXPECT_EQ(encode_rgba_hex(rgba(0xff0000ff)), "#ff0000ff");
  EXPECT_EQ(encode_rgba_hex(0x161616ff), "#161616ff");
  EXPECT_EQ(encode_rgba_hex(0), "#00000000");
}

TEST(CanvasText, EmptyCanvasIsTwoLines) {
  // The id 9 does not appear in the output, and the default background is written out in full.
  EXPECT_EQ(encode_canvas(create(9, 520, 220, std::nullopt, {})), "@canvas 520 220 #090909ff\n@endcanvas\n");
}

// Every primitive, written as text and read back; the fields survive unless the text form has
// no room for them (line feeds, two-decimal widths, blanks in tokens).
TEST(CanvasText, EveryPrimitiveRoundTrips) {
  // The byte strings are given with explicit lengths because they contain zero bytes, at which a
  // plain literal would be cut short. The width 1.5 fits in two decimals and the tokens hold no
  // blanks, so nothing here is changed by writing.
  const std::vector<CanvasPrim> prims = {
      Rect{-5, 2, 300, 40, 6, rgba(0xff0000ff), rgba(0x00000000)},
      Line{0, 0, -10, 20, 1.5, rgba(0x80ffffff)},
      Text{1, 2, CanvasTextStyle::Serif_italic, 14, rgba(0xffffffff), "hello  world\twith tab"},
      Text{1, 2, CanvasTextStyle::Mono, 12, 0x000000ff, ""},
      Pixels{0, 0, 4, 2, 2, 1, std::string("\x00\x7f\x80\xff\x01\x02\x03\x04", 8)},
      Wgpu{5, 6, 7, 8, std::string("MGPU\x00\x01", 6)},
      Hitbox{0, 0, 10, 10, HitboxKind::Plumb, "go there"},
      Hitbox{1, 1, 2, 2, HitboxKind::Exec, "Run"},
      Ui_fx{"btn", "ok-1", 1, 2, 3, 4, 5, -6, 0x11111111, 0x22222222, 0x33333333, 0x44444444,
            rgba(0xaabbccdd), "Press me"},
  };
  const auto c = create(1, 640, 480, rgba(0xf4f4f4ff), prims);
  const auto text = encode_canvas(c);
  auto back = decode_canvas_stream(text);
  ASSERT_EQ(back.canvases.size(), 1u) << text;
  // The block must leave nothing behind as plain text.
  EXPECT_TRUE(back.lines.empty());
  EXPECT_EQ(back.canvases[0], c) << text;
}

// An empty byte string is written as nothing after the last blank, so the reader misses a token:
// the text form cannot carry an empty pixel block or scene.
TEST(CanvasText, EmptyByteStringsDoNotSurviveText) {
  const auto c = create(1, 100, 100, std::nullopt, {Pixels{0, 0, 0, 0, 0, 0, ""}, Wgpu{0, 0, 1, 1, ""}});
  // The block itself still reads back. Its two unreadable lines are dropped without an error.
  EXPECT_TRUE(decode_canvas_stream(encode_canvas(c)).canvases.at(0).prims.empty());
}

TEST(CanvasText, EveryStyleNameRoundTrips) {
  // The styles are cast from their numbers, so the bound has to grow with the enum.
  for (int s = 0; s <= 8; ++s) {
    const auto c = create(1, 100, 100, std::nullopt,
                          {Text{0, 0, static_cast<CanvasTextStyle>(s), 10, 0x000000ff, "x"}});
    // An unknown style name reads as Sans instead of failing, so the whole canvas is compared to
    // catch a name that was lost on the way.
    EXPECT_EQ(decode_canvas_stream(encode_canvas(c)).canvases.at(0), c) << s;
  }
}

TEST(CanvasText, WritingSanitisesWhatTheLineFormCannotHold) {
  // Line feeds and carriage returns in free text become blanks. In the tokens of UI_FX a blank
  // becomes "_" and an empty token is written as "_", because otherwise the reader would count one
  // token too few and shift the rest. The width 1.256 is rounded to 1.26.
  const auto c = create(1, 100, 100, std::nullopt,
                        {Text{0, 0, CanvasTextStyle::Sans, 10, 0x000000ff, "a\nb\rc"},
                         Ui_fx{"", "two words", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "l\nl"},
                         Line{0, 0, 1, 1, 1.256, 0x000000ff}});
  const auto text = encode_canvas(c);
  EXPECT_EQ(text,
            "@canvas 100 100 #090909ff\n"
            "TEXT 0 0 sans 10 #000000ff a b c\n"
            "UI_FX _ two_words 0 0 0 0 0 0 #00000000 #00000000 #00000000 #00000000 #00000000 l l\n"
            "LINE 0 0 1 1 1.26 #000000ff\n"
            "@endcanvas\n");
  // Reading gives the cleaned values, not the originals.
  const auto back = decode_canvas_stream(text).canvases.at(0);
  EXPECT_EQ(std::get<Text>(back.prims[0]).text, "a b c");
  EXPECT_EQ(std::get<Ui_fx>(back.prims[1]).role, "_");
  EXPECT_EQ(std::get<Line>(back.prims[2]).width, 1.26);
}

TEST(CanvasText, DecodePrimLines) {
  struct Case {
    const char* line;
    std::optional<CanvasPrim> want;
  };
  // Integers may have a sign, a 0x, 0b or 0o prefix and inner underscores: -0b11 is -3 and 0o17 is
  // 15, but a leading underscore fails. A number outside 32 bits, such as 2147483648, rejects the
  // line instead of wrapping. After the colour of a TEXT line one blank is consumed and the rest
  // is kept, so two blanks leave " hi", while a tab stays in the text. Unknown style names fall
  // back to Sans and the unknown hitbox kind "link" to Exec, but a bad number, colour or hex
  // string loses the whole line.
  const Case cases[] = {
      {"rect 1 2 3 4 0 #000000ff #ffffffff extra", Rect{1, 2, 3, 4, 0, 0x000000ff, rgba(0xffffffff)}},
      {"  ReCt\t1 2 3 4 0 #000000 #ffffff\r", Rect{1, 2, 3, 4, 0, 0x000000ff, rgba(0xffffffff)}},
      {"RECT 0x10 -0b11 +4 1_000 0o17 #000000ff #000000ff", Rect{16, -3, 4, 1000, 15, 0x000000ff, 0x000000ff}},
      {"RECT 1 2 3 4 0 #000000ff", std::nullopt},
      {"RECT 1 2 x 4 0 #000000ff #ffffffff", std::nullopt},
      {"RECT 1 2 3 4 0 #000000ff #fff", std::nullopt},
      {"RECT _1 2 3 4 0 #000000ff #ffffffff", std::nullopt},
      {"RECT 2147483648 2 3 4 0 #000000ff #ffffffff", std::nullopt},
      {"RECT -2147483648 2 3 4 0 #000000ff #ffffffff", Rect{-2147483647 - 1, 2, 3, 4, 0, 0x000000ff, rgba(0xffffffff)}},
      {"LINE 0 0 5 5 0x1p1 #ff0000ff", Line{0, 0, 5, 5, 2.0, rgba(0xff0000ff)}},
      {"LINE 0 0 5 5 1_0.5e0 #ff0000ff", Line{0, 0, 5, 5, 10.5, rgba(0xff0000ff)}},
      {"LINE 0 0 5 5 -1.5 #ff0000ff", Line{0, 0, 5, 5, -1.5, rgba(0xff0000ff)}},
      {"LINE 0 0 5 5 1.5x #ff0000ff", std::nullopt},
      {"LINE 0 0 5 5 --1 #ff0000ff", std::nullopt},
      {"TEXT 1 2 fancy 12 #ffffffff hi", Text{1, 2, CanvasTextStyle::Sans, 12, rgba(0xffffffff), "hi"}},
      {"TEXT 1 2 italic 12 #ffffffff  hi", Text{1, 2, CanvasTextStyle::Serif_italic, 12, rgba(0xffffffff), " hi"}},
      {"TEXT 1 2 BOLD 12 #ffffffff\thi", Text{1, 2, CanvasTextStyle::Sans_bold, 12, rgba(0xffffffff), "\thi"}},
      {"TEXT 1 2 mono_bold 12 #ffffffff", Text{1, 2, CanvasTextStyle::Mono_bold, 12, rgba(0xffffffff), ""}},
      {"TEXT 1 2 mono 12 #ffffffff ", Text{1, 2, CanvasTextStyle::Mono, 12, rgba(0xffffffff), ""}},
      {"HITBOX 0 0 10 10 PLUMB go there", Hitbox{0, 0, 10, 10, HitboxKind::Plumb, "go there"}},
      {"HITBOX 0 0 10 10 link go there", Hitbox{0, 0, 10, 10, HitboxKind::Exec, "go there"}},
      {"PIXELS 0 0 1 1 1 1 0A0b0C0d", Pixels{0, 0, 1, 1, 1, 1, "\x0a\x0b\x0c\x0d"}},
      {"PIXELS 0 0 1 1 1 1 0A0", std::nullopt},
      {"PIXELS 0 0 1 1 1 1 zz", std::nullopt},
      {"WGPU 1 2 3 4 4d", Wgpu{1, 2, 3, 4, "M"}},
      {"UI_FX tab k 1 2 3 4 5 6 #00000000 #00000000 #00000000 #00000000 #00000000",
       Ui_fx{"tab", "k", 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, ""}},
      {"UI_FX tab k 1 2 3 4 5 6 #00000000 #00000000 #00000000 #00000000", std::nullopt},
      {"CIRCLE 1 2 3", std::nullopt},
      {"", std::nullopt},
      {"# a comment", std::nullopt},
  };
  // Comparing optionals covers both outcomes: a rejected line must equal nullopt.
  for (const auto& c : cases) EXPECT_EQ(decode_prim(c.line), c.want) << c.line;
}

TEST(CanvasText, NonFiniteWidthsReadAsTheCLibraryDoes) {
  // Puts the token in the width field of an otherwise valid line. An empty result means the line
  // was rejected, which keeps that case apart from a width of NaN.
  auto w = [](const char* tok) {
    auto p = decode_prim(std::string("LINE 0 0 1 1 ") + tok + " #000000ff");
    return p ? std::optional<double>(std::get<Line>(*p).width) : std::nullopt;
  };
  // NaN is unequal to itself, so it needs isnan.
  EXPECT_TRUE(std::isnan(*w("nan")));
  EXPECT_TRUE(std::isinf(*w("Infinity")));
  EXPECT_EQ(*w("-inf"), -INFINITY);
  // Values out of range are not errors: too large gives infinity and too small gives zero.
  EXPECT_EQ(*w("1e999"), INFINITY);
  EXPECT_EQ(*w("-1e999"), -INFINITY);
  EXPECT_EQ(*w("1e-999"), 0.0);
  // Hex 1.8 is 1.5, and p1 doubles it to 3.
  EXPECT_EQ(*w("-0x1.8p1"), -3.0);
  // After 0x at least one hex digit is required, so "inf" is not accepted there.
  EXPECT_FALSE(w("0xinf"));
  EXPECT_FALSE(w("0x"));
}

TEST(CanvasStream, PlainLinesAndOneBlock) {
  // The unreadable line "bogus" lies inside the block, so it shows up neither as a primitive nor
  // as a plain line.
  auto r = decode_canvas_stream("a\n@canvas 100 50\nRECT 0 0 10 10 0 #ff0000ff #00000000\nbogus\n@endcanvas\nb\n");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r.canvases.size(), 1u);
  EXPECT_EQ(r.canvases[0], create(1, 100, 50, std::nullopt, {Rect{0, 0, 10, 10, 0, rgba(0xff0000ff), 0}}));
}

TEST(CanvasStream, TwoBlocksNumberedAndAnOpenBlockDropped) {
  // The indented 30 30 header opens block 2. The 99 99 header inside it is discarded, so the TEXT
  // line lands in the 30 wide canvas. The 40 40 block never closes, and everything from its header
  // to the end is lost.
  auto r = decode_canvas_stream(
      "@canvas 20 20 #ffffffff\n@endcanvas\nmid\n  @canvas 30 30  \n@canvas 99 99\nTEXT 0 0 mono 9 #000000ff t\n"
      "@endcanvas\n@endcanvas\n@canvas 40 40\nRECT 0 0 1 1 0 #00000000 #00000000\ntail never shown");
  ASSERT_EQ(r.canvases.size(), 2u);
  EXPECT_EQ(r.canvases[0].id, 1);
  EXPECT_EQ(r.canvases[0].bg, rgba(0xffffffff));
  EXPECT_EQ(r.canvases[1].id, 2);
  EXPECT_EQ(r.canvases[1].width, 30);  // the nested header was dropped, not nested
  EXPECT_EQ(r.canvases[1].prims.size(), 1u);
  // A stray @endcanvas outside a block is a plain line.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"mid", "@endcanvas"}));
}

TEST(CanvasStream, CrlfReadsLikeLf) {
  const std::string lf = "x\n@canvas 100 50 #112233ff\nLINE 0 0 1 1 2.00 #ffffffff\n@endcanvas\ny\n";
  std::string crlf;
  // Builds the same input with each line feed replaced by a carriage return and line feed.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = decode_canvas_stream(lf), b = decode_canvas_stream(crlf);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.canvases, b.canvases);
  // Checks the lines against literal values too, so a carriage return left in both results could
  // not pass unseen.
  EXPECT_EQ(b.lines, (std::vector<std::string>{"x", "y"}));
}

TEST(CanvasStream, InvalidHeadersStayPlainText) {
  const char* lines[] = {"@canvas 100 50 nocolour", "@canvas 100", "@canvas", "@canvas x 50",
                         "@canvasfoo 1 2", "@Canvas 100 50"};
  for (const char* l : lines) {
    auto r = decode_canvas_stream(std::string(l) + "\nRECT 0 0 1 1 0 #00000000 #00000000\n@endcanvas\n");
    EXPECT_TRUE(r.canvases.empty()) << l;
    // A rejected header opens no block, so the header, the RECT line and the @endcanvas all come
    // through as plain lines.
    EXPECT_EQ(r.lines.size(), 3u) << l;
    EXPECT_EQ(r.lines[0], l);
  }
  // Tokens start right after the seven letters, so a glued width still reads.
  auto glued = decode_canvas_stream("@canvas520 220\n@endcanvas");
  ASSERT_EQ(glued.canvases.size(), 1u);
  EXPECT_EQ(glued.canvases[0].width, 520);
  // Sides from a header are clamped like those given to create: the height 0 becomes 16.
  EXPECT_EQ(decode_canvas_stream("@canvas 4000 0\n@endcanvas\n").canvases.at(0).height, 16);
}

TEST(CanvasStream, LineEdges) {
  EXPECT_TRUE(decode_canvas_stream("").lines.empty());
  // Only the one empty line that a final line feed produces is dropped.
  EXPECT_EQ(decode_canvas_stream("\n").lines, (std::vector<std::string>{""}));
  EXPECT_EQ(decode_canvas_stream("\n\n").lines, (std::vector<std::string>{"", ""}));
  // Plain lines keep their blanks, and a last line without a line feed still counts.
  EXPECT_EQ(decode_canvas_stream("  keep  \nlast").lines, (std::vector<std::string>{"  keep  ", "last"}));
}

// A process running under a locale whose decimal point is a comma still writes and reads the
// C form. The locale is compiled into a private directory; without localedef the test is skipped.
TEST(CanvasText, NumbersIgnoreTheProcessLocale) {
  const std::string dir = Mox_test::artifact_dir("canvas_text").string();
  const std::string cmd = "mkdir -p '" + dir + "' && localedef -c -i de_DE -f UTF-8 '" + dir +
                          "/de_DE.UTF-8' >/dev/null 2>&1";
  // LOCPATH tells the C library where to look for compiled locales, so it must be set before
  // setlocale is called.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8";
  ::setenv("LOCPATH", dir.c_str(), 1);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 not loadable";
  // Without the comma in effect the checks below would pass while proving nothing.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  const auto c = create(1, 100, 100, std::nullopt, {Line{0, 0, 1, 1, 1.5, 0x000000ff}});
  const auto text = encode_canvas(c);
  auto back = decode_prim("LINE 0 0 1 1 2.75 #000000ff");
  // The locale belongs to the whole process, so it is put back before the remaining checks; a
  // failing ASSERT below returns at once and would otherwise leave it set for later tests.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  EXPECT_NE(text.find("LINE 0 0 1 1 1.50 #000000ff\n"), std::string::npos) << text;
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Line>(*back).width, 2.75);
}
