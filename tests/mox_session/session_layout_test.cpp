// Text layout and hit testing, measured with the recording window's built-in font metrics (the same
// metrics the real window uses).

#include <gtest/gtest.h>

#include <random>

#include "mox_native/window_recorder.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

using namespace Session_layout;
namespace kt = mox_workspace::Kesti_text;
using Panel_ipc::PanelMode;

// The members are initialised in the order they are declared, and both m and fs use win, so win
// has to stay first.
struct Layout_fixture : ::testing::Test {
  Mox_native::Recording_window win{1280, 800};
  Measure m{&win.ops(), &win.handle()};
  FontScale fs = Session_theme::compute_font_scale(0, [this](int px) { return win.ops().mono_cell_width(win.handle(), px); });
  Session_d2::View_table views;

  // A body region as the frame would record it for this pane's layout.
  static TextRegion body_region(Pane& p, const BodyLayout& res, int w, int text_x) {
    // The shared pointers are built on an empty owner: they point into the pane but do not keep it
    // alive, so the region must not be used after the pane is gone. The origin 100, 50 has to
    // match the one layout() passes, or clicks would be measured against the wrong place.
    return TextRegion{Session_state::BodyOf{1}, std::shared_ptr<TextBuffer>(std::shared_ptr<void>{}, &p.body),
                      std::shared_ptr<int>(std::shared_ptr<void>{}, &p.hscroll), res.max_hscroll, 100, 50, w, 4000,
                      text_x, std::make_shared<const std::vector<VisualLine>>(res.lines)};
  }

  Pane pane(std::string body, PanelMode mode, bool wrap, std::string badge = "FILE") {
    Pane p;
    p.kind = Srv_common::of_badge(badge);
    p.mode = mode;
    p.wrap = wrap;
    p.body = kt::of_string(std::move(body));
    return p;
  }
  // The pane is taken by mutable reference because laying out writes to it: a horizontal scroll
  // that is out of range is corrected in place.
  BodyLayout layout(Pane& p, int width = 420, int height = 4000) {
    return compute_body_layout(m, fs, views, 1, p, 100, 50, width, height);
  }
  // The drawn position of an offset: the row holding it (a break offset belongs to the row it
  // starts) and the x of the byte in that row.
  std::pair<int, int> pixel_of(const std::vector<VisualLine>& rows, int off) {
    // Rows are half-open, and the end offset counts only for a row that no wrapped row follows.
    // With rows 0..10 (more set) and 10..15, offset 10 is found in the second row and offset 15 at
    // that row's end. One pixel is added to y so that the point falls inside the row.
    for (const auto& r : rows)
      if (off >= r.start && (off < r.stop || (off == r.stop && !r.more)))
        return {r.x + x_of_byte_line(m, fs, r.kind, r.text, off - r.start, r.cont), r.text_y + 1};
    ADD_FAILURE() << "offset " << off << " is in no row";
    return {0, 0};
  }
};

std::string random_text(std::mt19937& rng) {
  // The pieces mix characters of one to three bytes, tabs, break bytes, newlines and a word too
  // long for a narrow row. The space is listed twice, which doubles its chance.
  static const std::vector<std::string> pieces = {"a", "b", "word", " ", " ", "\t", "é", "ß", "日本", "→", "ü",
                                                  "x.y", "(p)", "-", ",", "verylongidentifierwithoutbreaks",
                                                  "\n", "0"};
  std::string s;
  // Zero pieces is a possible draw, so callers have to cope with an empty text.
  int n = std::uniform_int_distribution<int>(0, 120)(rng);
  for (int i = 0; i < n; ++i) s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
  return s;
}

TEST_F(Layout_fixture, OffsetToPixelToOffsetIsIdentityAtEveryCharacterBoundary) {
  // The fixed seed repeats the same sequence of texts, so a failure can be reproduced.
  std::mt19937 rng(1234);
  struct Mode {
    PanelMode mode;
    bool wrap;
  };
  for (Mode md : {Mode{PanelMode::Mono, true}, Mode{PanelMode::Mono, false}, Mode{PanelMode::Prose, true},
                  Mode{PanelMode::Prose, false}}) {
    for (int round = 0; round < 30; ++round) {
      std::string text = random_text(rng);
      Pane p = pane(text, md.mode, md.wrap);
      auto res = layout(p, 260);
      TextRegion r = body_region(p, res, 260, 112);
      // An empty text has no rows at all, so pixel_of would find nothing. A click must still give
      // offset 0.
      if (text.empty()) {
        EXPECT_TRUE(res.lines.empty());
        EXPECT_EQ(pixel_to_byte_pos(m, fs, r, 120, 60), 0);
        continue;
      }
      // The bound is inclusive: the position after the last byte is a valid caret place too.
      for (int off = 0; off <= int(text.size()); ++off) {
        // Skips offsets inside a character. UTF-8 continuation bytes have 10 as their top bits: é
        // is C3 A9, and A9 & C0 is 80, so only the offset of C3 is tried.
        if (off < int(text.size()) && (static_cast<unsigned char>(text[off]) & 0xC0) == 0x80) continue;
        auto [x, y] = pixel_of(res.lines, off);
        ASSERT_EQ(pixel_to_byte_pos(m, fs, r, x, y), off)
            << "mode " << int(md.mode) << " wrap " << md.wrap << " text [" << text << "]";
      }
    }
  }
}

TEST_F(Layout_fixture, WrappedRowsCoverTheLineWithoutGapsAndStayInsideTheWidth) {
  std::string para = "The quick brown fox jumps over the lazy dog, again and again; then it rests (briefly) and "
                     "runs on through fields/forests - far away.";
  Pane p = pane(para, PanelMode::Prose, true);
  auto res = layout(p, 300);
  ASSERT_GT(res.lines.size(), 2u);
  EXPECT_EQ(res.max_hscroll, 0);
  int at = 0;
  for (std::size_t i = 0; i < res.lines.size(); ++i) {
    const auto& r = res.lines[i];
    // Each row has to start where the one before it stopped, so no byte is lost or shown twice,
    // not even the space at a break.
    EXPECT_EQ(r.start, at);
    EXPECT_EQ(r.cont, i > 0);
    EXPECT_EQ(r.more, i + 1 < res.lines.size());
    // The text has 14 pixels of margin on each side, and one pixel is allowed for rounding: 300 -
    // 14 - 14 + 1 = 273.
    EXPECT_LE(x_of_byte_line(m, fs, r.kind, r.text, int(r.text.size()), r.cont), 300 - 14 - 14 + 1) << r.text;
    at = r.stop;
  }
  EXPECT_EQ(at, int(para.size()));
}

TEST_F(Layout_fixture, BreakBytesAndTheTwoFifthsFloor) {
  kind::Paragraph par;
  const int w = 200;
  // Dots and pluses are no break bytes: cut at the fitting prefix.
  std::string dotted;
  for (int i = 0; i < 30; ++i) dotted += "ab.cd+";
  auto segs = wrap_line_segments(m, fs, par, true, w, 0, dotted);
  ASSERT_GT(segs.size(), 1u);
  int fit = int(segs[0].text.size());
  // One byte more than the first row holds must be too wide, which shows that the cut was made at
  // the longest prefix that fits. The text is ASCII, so fit + 1 cannot split a character.
  EXPECT_GT(x_of_byte_line(m, fs, par, dotted, fit + 1), w);
  // Commas break after themselves.
  std::string commas;
  for (int i = 0; i < 30; ++i) commas += "abcd,";
  segs = wrap_line_segments(m, fs, par, true, w, 0, commas);
  ASSERT_GT(segs.size(), 1u);
  EXPECT_EQ(segs[0].text.back(), ',');
  // A break byte before two fifths of the fit is ignored.
  std::string early = "a " + std::string(200, 'x');
  // The only break byte is the space at the very start. Were it honoured, the first row would be
  // just the two bytes of "a ", so a longer row shows that it was passed over.
  segs = wrap_line_segments(m, fs, par, true, w, 0, early);
  ASSERT_GT(segs.size(), 1u);
  EXPECT_GT(segs[0].text.size(), 2u);
}

TEST_F(Layout_fixture, TaskItemPrefixNeverSplitsAndContinuationsMeasureFromTheirFirstByte) {
  std::string line = "- [ ] " + std::string(300, 'w');
  auto task = mox_workspace::Md_block::parse_task_item(line);
  ASSERT_TRUE(task);
  LineKind k = kind::Task_item{*task};
  auto segs = wrap_line_segments(m, fs, k, true, 100, 0, line);
  ASSERT_GT(segs.size(), 1u);
  // The 300 letters offer no break, so the row is cut by width alone, and even at a width of 100
  // that cut has to fall after the checkbox prefix.
  EXPECT_GT(int(segs[0].text.size()), task->text_start);
  EXPECT_TRUE(segs[1].cont);
  // A continuation row has no prefix, so its first byte already takes up width. In the first row
  // the zero point is text_start, where the item's own text begins.
  EXPECT_EQ(x_of_byte_line(m, fs, k, segs[1].text, 0, true), 0);
  EXPECT_GT(x_of_byte_line(m, fs, k, segs[1].text, 1, true), 0);
  EXPECT_EQ(x_of_byte_line(m, fs, k, segs[0].text, task->text_start, false), 0);
}

TEST_F(Layout_fixture, ProseLineKinds) {
  Pane p = pane("# h1\n## h2\n#### h4\n##### five\n # not\n> quote\n---\n- [x] done\n>>> prompt\ntext", PanelMode::Prose,
                true);
  auto res = layout(p);
  std::vector<std::size_t> kinds;
  for (const auto& r : res.lines) kinds.push_back(r.kind.index());
  // These are positions in the LineKind variant, so reordering its alternatives changes the
  // expected list. Index 4 is the plain line: five hashes, or a hash after a leading space, end up
  // there and not as headings.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 2, 3, 4, 4, 8, 5, 7, 6, 4}));
}

TEST_F(Layout_fixture, MonoFencesAboveTheScrollLineStillCount) {
  Pane p = pane("```\nin\nfence\n```\nout", PanelMode::Mono, false);
  kt::set_scroll_line(p.body, 2);
  auto res = layout(p);
  ASSERT_EQ(res.lines.size(), 3u);
  EXPECT_EQ(std::get<kind::Mono_line>(res.lines[0].kind).fenced, true);
  EXPECT_EQ(std::get<kind::Mono_line>(res.lines[1].kind).fenced, true);
  EXPECT_EQ(std::get<kind::Mono_line>(res.lines[2].kind).fenced, false);
}

TEST_F(Layout_fixture, ImplicitOutputZeroAndExplicitAnchor) {
  Panel_ipc::CellOutput out{0, 1, {"hello"}, {}};
  Pane p = pane("one\ntwo", PanelMode::Prose, true);
  p.outputs[0] = out;
  auto res = layout(p);
  ASSERT_EQ(res.lines.size(), 2u);
  // No line of the text names output 0, so the last line, "two", becomes its anchor.
  EXPECT_TRUE(std::holds_alternative<kind::Media_anchor>(res.lines[1].kind));
  // The click below the text row, inside the output, lands at the row's end.
  TextRegion r = body_region(p, res, 420, 114);
  const auto& last = res.lines[1];
  // The point is three pixels below the row's own height, where the output is drawn, yet it still
  // resolves to that row.
  EXPECT_EQ(pixel_to_byte_pos(m, fs, r, last.x + 2, last.y + last.height + 3), last.stop);

  Pane q = pane("[media #0]\ntwo", PanelMode::Prose, true);
  q.outputs[0] = out;
  res = layout(q);
  // A line that names the output takes it, and the last line stays an ordinary paragraph.
  EXPECT_TRUE(std::holds_alternative<kind::Media_anchor>(res.lines[0].kind));
  EXPECT_TRUE(std::holds_alternative<kind::Paragraph>(res.lines[1].kind));

  // The number ends at the first character that is not a digit, and no closing bracket is
  // required. Without a digit after the hash there is no anchor.
  EXPECT_EQ(parse_media_anchor_line("[canvas #12 tail"), 12);
  EXPECT_EQ(parse_media_anchor_line("[canvas #x"), std::nullopt);
}

TEST_F(Layout_fixture, HorizontalScrollIsClampedAndZeroWithWrap) {
  Pane p = pane(std::string(400, 'x'), PanelMode::Mono, false);
  p.hscroll = 100000;
  auto res = layout(p);
  EXPECT_GT(res.max_hscroll, 0);
  // The layout stores the clamped value back in the pane, so a scroll far past the end does not
  // have to be undone step by step.
  EXPECT_EQ(p.hscroll, res.max_hscroll);
  // Unscrolled mono text starts at 112, 12 pixels inside the body's left edge at 100. Scrolling
  // moves the row left by the same amount.
  EXPECT_EQ(res.lines[0].x, 112 - res.max_hscroll);
  Pane w = pane(std::string(400, 'x'), PanelMode::Mono, true);
  w.hscroll = 50;
  EXPECT_EQ(layout(w).max_hscroll, 0);
  // A scroll left over from before wrapping was turned on is reset, since wrapped rows have
  // nothing to scroll to.
  EXPECT_EQ(w.hscroll, 0);
}

TEST_F(Layout_fixture, TagLayoutNormalisesItsScrollLine) {
  TextBuffer tag = kt::of_string("l0\nl1\nl2\nl3\nl4");
  kt::set_scroll_line(tag, 4);
  int hs = 0;
  auto t = compute_tag_layout(fs, tag, 0, 400, 10, 5, hs, 3);
  EXPECT_EQ(t.visible, 3);
  EXPECT_EQ(kt::scroll_line(tag), 2);
  ASSERT_EQ(t.lines.size(), 3u);
  EXPECT_EQ(t.lines[0].text, "l2");
  EXPECT_EQ(t.lines[2].y, 5 + 2 * fs.mono_line_px);
}

TEST_F(Layout_fixture, TableGeometry) {
  auto [total, cols] = md_table_col_rects(100, {10, 20, 10});
  // Each of the three columns gets 64 pixels, 192 together, and the remaining 36 are shared in
  // proportion to 10, 20 and 10. That gives widths of 73, 82 and 73, so the total of 228 goes
  // beyond the 100 passed in.
  EXPECT_EQ(total, 228);
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0], (Col_rect{0, 64 + 36 * 10 / 40}));
  EXPECT_EQ(cols[1], (Col_rect{73, 64 + 36 * 20 / 40}));
  EXPECT_EQ(cols[2].w, 228 - 73 - 82);
  // The separator row maps linearly, so its middle byte sits at half the width.
  mox_workspace::MdTableRow sep{mox_workspace::MdSeparator{}, false, {}, {}, {10, 10}};
  LineKind k = kind::Table_row{sep, 200};
  std::string text = "|----|---|";
  // The text is 10 bytes long and the row 200 pixels wide, so x 100 maps to byte 100 * 10 / 200 =
  // 5.
  EXPECT_EQ(byte_of_x_line(m, fs, k, text, 100), 5);
}

// The window's measuring, counting the bytes it is asked to measure.
struct Counting_measure {
  Mox_native::Window_ops ops;
  std::int64_t bytes = 0;
  explicit Counting_measure(const Mox_native::Window_ops& base) : ops(base) {
    // The hook captures this, so the object has to stay where it was built: a copy would go on
    // adding to the first one's counter. The base function is captured by value and does the real
    // measuring.
    ops.measure_text = [this, inner = base.measure_text](const Mox_native::WindowHandle* h, FontSlot slot,
                                                       std::optional<int> size, std::optional<int> tracking,
                                                       std::optional<int> max_bytes, std::string_view text) {
      bytes += std::int64_t(text.size());
      return inner(h, slot, size, tracking, max_bytes, text);
    };
  }
};

TEST_F(Layout_fixture, LongLinesCostTheRowsShownNotTheRestOfTheLine) {
  std::string words;
  while (words.size() < 200'000) words += "lorem ipsum **dolor** sit amet, *consectetur* adipiscing elit ";
  struct Case {
    const char* name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"paragraph", words},
      {"heading", "## " + words},
      {"task item", "- [ ] " + words},
      {"quote", "> " + words},
      {"one unbroken word", std::string(200'000, 'w')},
  };
  for (const auto& c : cases) {
    Counting_measure counted(win.ops());
    // Only the layout under test goes through the counter. The reference wrapping further down
    // uses m and adds nothing to the count.
    Measure cm{&counted.ops, &win.handle()};
    Pane p = pane(c.line, PanelMode::Prose, true);
    auto res = compute_body_layout(cm, fs, views, 1, p, 100, 50, 420, 600);
    ASSERT_GT(res.lines.size(), 5u) << c.name;
    // The last row shown must have more behind it, or the box would have held the whole line and
    // the cost check would say nothing.
    ASSERT_TRUE(res.lines.back().more) << c.name;
    std::int64_t shown = 0;
    int at = 0;
    for (const auto& r : res.lines) {
      EXPECT_EQ(r.start, at) << c.name;
      at = r.stop;
      shown += r.stop - r.start;
    }
    // Fitting one row measures a few prefixes of that row, never the line behind it.
    EXPECT_LT(counted.bytes, 64 * shown) << c.name << ": " << counted.bytes << " bytes measured for " << shown;
    // The rows the box holds are the first rows of the whole line's wrapping.
    const auto& first = res.lines.front();
    // The width is rebuilt from the layout: the 420 pixel box less the first row's left inset and
    // the 14 pixel right margin. Wrapping the first 20,000 bytes is enough, as the next check
    // makes sure it yields more rows than the box shows.
    auto all = wrap_line_segments(m, fs, first.kind, true, 420 - (first.x - 100) - 14, 0,
                                  std::string_view(c.line).substr(0, 20'000));
    ASSERT_GT(all.size(), res.lines.size()) << c.name;
    for (std::size_t i = 0; i + 1 < res.lines.size(); ++i)
      EXPECT_EQ(all[i].stop, res.lines[i].stop) << c.name << " row " << i;
  }
}

TEST_F(Layout_fixture, HitTestingALongRowMeasuresAFewPrefixesOfIt) {
  std::string words;
  while (words.size() < 4000) words += "lorem ipsum **dolor** sit amet, *consectetur* adipiscing elit ";
  auto task = mox_workspace::Md_block::parse_task_item("- [ ] " + words);
  ASSERT_TRUE(task);
  struct Case {
    const char* name;
    LineKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"paragraph", kind::Paragraph{}, words},
      {"heading", kind::Heading1{}, "# " + words},
      {"task item", kind::Task_item{*task}, "- [ ] " + words},
  };
  for (const auto& c : cases) {
    for (int byte : {7, 900, 3000}) {
      // The target x is measured with m before the counter exists, so only the hit test itself is
      // counted.
      const int dx = x_of_byte_line(m, fs, c.kind, c.text, byte);
      Counting_measure counted(win.ops());
      Measure cm{&counted.ops, &win.handle()};
      const int got = byte_of_x_line(cm, fs, c.kind, c.text, dx);
      // Positions are compared, not bytes, because several bytes can share one x and the hit test
      // may return another of them.
      EXPECT_EQ(x_of_byte_line(m, fs, c.kind, c.text, got), dx) << c.name << " at " << byte;
      // For about 4000 bytes the bound is some 256,000. Measuring every prefix in turn would take
      // about 8 million, so a byte-by-byte search fails here.
      EXPECT_LT(counted.bytes, 64 * std::int64_t(c.text.size())) << c.name << " at " << byte;
    }
  }
}

TEST_F(Layout_fixture, VisualColumnsWithTabs) {
  // Tabs stop at every fourth column here: "a" fills column 0, the TAB runs from 1 to 3, and "b"
  // stands at column 4.
  EXPECT_EQ(visual_col_of_line_slice("a\tb", 2), 4);
  EXPECT_EQ(byte_of_visual_col("a\tb", 2), 1);  // the TAB straddles column 2
  EXPECT_EQ(byte_of_visual_col("a\tb", 4), 2);
  // A column past the end gives the length of the text.
  EXPECT_EQ(byte_of_visual_col("ab", 9), 2);
}

}  // namespace
