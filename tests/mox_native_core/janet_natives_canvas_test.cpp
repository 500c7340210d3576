// mox/canvas-build through a real VM: the canvas text block line by line, the binary header,
// the colour rule, and the operations that are skipped. The binary primitives are checked
// by the panel IPC canvas decoder in the node server's tests.

#include <string>

#include "janet_vm_fixture.hpp"

namespace janet_natives_test {
namespace {

// Runs canvas-building calls in a Janet VM and compares the two forms of the result, text lines
// and binary data, with expected values. body() builds a canvas, binds it to c in the VM and
// returns the lines between the frame lines; count() then reads the operation count from the
// binary form of that same c. So count() is only meaningful after body() or another definition of
// c. Other tests read the header and one record byte by byte, or look at the message of a raised
// error.
class CanvasBuild : public Natives {
 protected:
  // The text block of a canvas with the given operations, without its two frame lines.
  std::string body(const std::string& ops) {
    const Janet c = def("c", "(mox/canvas-build 100 100 nil [" + ops + "])");
    std::string t = bytes(key(c, "text"));
    const size_t first = t.find('\n');
    // Searching from the end keeps an "@endcanvas" inside an operation's own text from cutting the
    // block short.
    const size_t last = t.rfind("@endcanvas\n");
    // The whole text is returned in the marker so that a failed comparison shows what was built.
    if (first == std::string::npos || last == std::string::npos) return "<no frame: " + t + ">";
    // With no operation lines the end marker starts at first + 1, so the length is 0 and the
    // result is an empty string.
    return t.substr(first + 1, last - first - 1);
  }
  // The count follows the 4-byte magic and four 32-bit fields: 4 + 4 * 4 = 20.
  uint32_t count() { return Bytes{bytes(key(get("c"), "mcv1")), 20}.rd<uint32_t>(); }
};

TEST_F(CanvasBuild, EmptyCanvasIsRaisedToTheMinimumSize) {
  const Janet c = def("c", "(mox/canvas-build 4 4)");
  EXPECT_EQ(num(key(c, "width")), 8);
  EXPECT_EQ(num(key(c, "height")), 8);
  // Without an id argument the id is 1; the second canvas below passes 7 as the fifth argument.
  EXPECT_EQ(num(key(c, "id")), 1);
  EXPECT_EQ(bytes(key(c, "text")), "@canvas 8 8 #090909FF\n@endcanvas\n");
  const std::string m = bytes(key(c, "mcv1"));
  // Four magic bytes and five 32-bit fields make 24, so an empty canvas is a header with no
  // records.
  ASSERT_EQ(m.size(), 24u);
  Bytes r{m, 0};
  EXPECT_EQ(m.substr(0, 4), "MCV1");
  r.at = 4;
  EXPECT_EQ(r.rd<uint32_t>(), 1u);
  EXPECT_EQ(r.rd<uint32_t>(), 8u);
  EXPECT_EQ(r.rd<uint32_t>(), 8u);
  // Read as a number, the colour has red in the top byte and alpha in the lowest, the same digit
  // order as in the text form.
  EXPECT_EQ(r.rd<uint32_t>(), 0x090909ffu);
  EXPECT_EQ(r.rd<uint32_t>(), 0u);

  const Janet d = def("d", "(mox/canvas-build 300 200 :accent nil 7)");
  EXPECT_EQ(num(key(d, "id")), 7);
  EXPECT_EQ(bytes(key(d, "text")), "@canvas 300 200 #4589FFFF\n@endcanvas\n");
}

TEST_F(CanvasBuild, OperationsBecomeTheirTextLines) {
  // Coordinates are cut toward zero, so 1.9 and -2.9 give 1 and -2. A circle becomes a rounded
  // rectangle with a radius of at least 1: 50 50 0.4 gives corner 49 49, side 2, rounding 1. Line
  // breaks turn into spaces in texts and labels, but into underscores in widget words, where a
  // space would split the field.
  struct Case {
    const char* ops;
    const char* lines;
  } cases[] = {
      {"[:rect 1 2 30 40]", "RECT 1 2 30 40 0 #78A9FFFF #00000000\n"},
      {"[:rect 1.9 -2.9 30 40 :red 6 \"#00ff00\"]", "RECT 1 -2 30 40 6 #FA4D56FF #00FF00FF\n"},
      {"[:circle 50 50 0.4]", "RECT 49 49 2 2 1 #78A9FFFF #00000000\n"},
      {"[:circle 10 20 5 :green :white]", "RECT 5 15 10 10 5 #42BE65FF #FFFFFFFF\n"},
      {"[:line 0 0 10 10]", "LINE 0 0 10 10 1.50 #78A9FFFF\n"},
      {"[:line 0 1 2 3 :cyan 2.345]", "LINE 0 1 2 3 2.35 #33B1FFFF\n"},
      {"[:text 3 4 42]", "TEXT 3 4 mono 13 #E0E0E0FF 42\n"},
      {"[:text 3 4 \"hi\" :ink 20 nil]", "TEXT 3 4 sans 20 #F4F4F4FF hi\n"},
      {"[:text 3 4 \"hi\" nil nil :bold]", "TEXT 3 4 sans-bold 13 #E0E0E0FF hi\n"},
      {"[:text 3 4 \"hi\" nil nil :italic]", "TEXT 3 4 serif-italic 13 #E0E0E0FF hi\n"},
      {"[:text 3 4 \"hi\" nil nil :fancy]", "TEXT 3 4 mono 13 #E0E0E0FF hi\n"},
      {"[:text 0 0 \"two\\nlines\\r!\"]", "TEXT 0 0 mono 13 #E0E0E0FF two lines !\n"},
      {"[:pixels 1 2 3 4 1 1 \"\\xff\\x00\\x10\\x01\"]", "PIXELS 1 2 3 4 1 1 ff001001\n"},
      {"[:image 5 6 {:width 1 :height 1 :rgba @\"\\x01\\x02\\x03\\x04\"}]", "PIXELS 5 6 1 1 1 1 01020304\n"},
      {"[:image 5 6 {:width 1 :height 1 :rgba @\"abcd\"} 10 20]", "PIXELS 5 6 10 20 1 1 61626364\n"},
      {"[:wgpu 0 0 64 32 \"MG\"]", "WGPU 0 0 64 32 4d47\n"},
      {"[:hitbox 0 0 10 10 \"open\"]", "HITBOX 0 0 10 10 exec open\n"},
      {"[:hitbox 0 0 10 10 :plumb \"file.txt\"]", "HITBOX 0 0 10 10 plumb file.txt\n"},
      {"[:hitbox 0 0 10 10 :other 42]", "HITBOX 0 0 10 10 exec 42\n"},
      {"[:ui-fx :btn \"ok\" 1 2 3 4]",
       "UI_FX btn ok 1 2 3 4 0 0 #00000000 #00000000 #00000000 #F4F4F4FF #4589FFFF \n"},
      {"[:ui-fx \"\" \"a key\\n\" 1 2 3 4 5 6 :red nil :blue :ink :green \"La\\nbel\"]",
       "UI_FX btn a_key_ 1 2 3 4 5 6 #FA4D56FF #FA4D56FF #4589FFFF #F4F4F4FF #42BE65FF La bel\n"},
      {"[:ui-fx :btn \"\" 0 0 1 1]",
       "UI_FX btn _ 0 0 1 1 0 0 #00000000 #00000000 #00000000 #F4F4F4FF #4589FFFF \n"},
      // Skipped: too few elements, unknown names, empty payloads, zero sizes, a string image.
      {"[:rect 1 2 3] [:nope 1 2 3 4] [] 42 [\"rect\" 0 0 1 1]", "RECT 0 0 1 1 0 #78A9FFFF #00000000\n"},
      {"[:hitbox 0 0 0 10 \"x\"] [:hitbox 0 0 10 10 \"\"] [:hitbox 0 0 10 10 :plumb \"\"]", ""},
      {"[:image 0 0 {:width 1 :height 1 :rgba \"abcd\"}] [:image 0 0 {:width 1 :rgba @\"abcd\"}]", ""},
      {"[:pixels 0 0 1 1 1 1 42] [:wgpu 0 0 1 1 nil]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body(c.ops), c.lines) << c.ops;
    size_t lines = 0;
    // One kept operation is one line, so the newlines in the expected text double as the expected
    // binary count; skipped operations must be absent from both forms.
    for (const char* p = c.lines; *p; ++p) lines += *p == '\n';
    EXPECT_EQ(count(), lines) << c.ops;
  }
}

TEST_F(CanvasBuild, ColourRule) {
  // Unusable colours fall back to the rectangle's default, #78A9FFFF; names are case-sensitive, so
  // "Accent" falls back too. A number supplies its low 32 bits: 0x1122334455 gives 22334455, and
  // -1 gives FFFFFFFF.
  struct Case {
    const char* colour;
    const char* printed;
  } cases[] = {
      {"\"#0f62fe\"", "#0F62FEFF"},  {"\"#0F62FE80\"", "#0F62FE80"}, {"\"#abc\"", "#78A9FFFF"},
      {"\"#abcde\"", "#78A9FFFF"},   {"\"#ggggggg\"", "#78A9FFFF"},  {":accent", "#4589FFFF"},
      {"'interactive", "#0F62FEFF"}, {"\"transparent\"", "#00000000"}, {"\"Accent\"", "#78A9FFFF"},
      {"255", "#000000FF"},          {"-1", "#FFFFFFFF"},            {"0x1122334455", "#22334455"},
      {"true", "#78A9FFFF"},         {"\"\"", "#78A9FFFF"},          {"[1 2 3]", "#78A9FFFF"},
      {"nil", "#78A9FFFF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(body(std::string("[:rect 0 0 1 1 ") + c.colour + "]"),
              std::string("RECT 0 0 1 1 0 ") + c.printed + " #00000000\n")
        << c.colour;
}

TEST_F(CanvasBuild, WidgetWordsAreCutAndTheLabelKeptWhole) {
  const std::string long_key(200, 'k');
  def("c", "(mox/canvas-build 100 100 nil [[:ui-fx :btn \"" + long_key + "\" 0 0 1 1 0 0 nil nil nil nil nil \"a\\nb\"]])");
  const std::string m = bytes(key(get("c"), "mcv1"));
  // Starting at 24 skips the header and lands on the first record.
  Bytes r{m, 24};
  EXPECT_EQ(r.rd<uint8_t>(), 7);
  EXPECT_EQ(r.str32(), "btn");
  EXPECT_EQ(r.str32(), std::string(159, 'k'));
  // Skips the six 32-bit numbers and five 32-bit colours that stand between the key and the label,
  // 44 bytes.
  r.at += 6 * 4 + 5 * 4;
  // The binary label keeps its newline, which the text form replaces with a space.
  EXPECT_EQ(r.str32(), "a\nb");
  // Ending exactly at the buffer's size shows that the label is the last field and nothing follows
  // the record.
  EXPECT_EQ(r.at, m.size());
}

TEST_F(CanvasBuild, ANonNumberCoordinateRaisesTheArgumentError) {
  // The valid first rectangle shows that a bad later operation raises for the whole call instead
  // of being skipped.
  EXPECT_NE(error_of("(mox/canvas-build 10 10 nil [[:rect 0 0 1 1] [:rect :x 0 1 1]])").find("expected number"),
            std::string::npos);
  EXPECT_NE(error_of("(mox/canvas-build 10 10 nil [[:ui-fx :btn \"k\" 0 0 \"w\" 1]])").find("expected number"),
            std::string::npos);
  // The canvas size must be a whole number, unlike operation coordinates, which are cut.
  EXPECT_NE(error_of("(mox/canvas-build 10.5 10)").find("integer"), std::string::npos);
  // The VM goes on working after the raised error.
  EXPECT_EQ(num(key(def("c", "(mox/canvas-build 10 10)"), "width")), 10);
}

}  // namespace
}  // namespace janet_natives_test
