// Scripted input through the window layer's event queue: the recording window serves the events,
// `drain_events` handles them, and a small stand-in for the renderer rebuilds the hit lists from the
// same text layout before every gesture, as the frame loop does between frames.

#include <gtest/gtest.h>

#include "mox_native/window_recorder.hpp"
#include "mox_session/session_commands.hpp"
#include "mox_session/session_input.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_state.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

using namespace Session_state;
using namespace Session_input;
namespace kt = mox_workspace::Kesti_text;
namespace sl = Session_layout;
using Mox_native::Mouse_down;
using Mox_native::Mouse_move;
using Mox_native::Mouse_up;

struct Input : ::testing::Test {
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  Input_state in;
  FontScale fs;

  Input() {
    st.ops = &win.ops();
    st.win = win.handle();
    st.ws = *Layout::create(1520.0, 832.0);
    st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
    st.exec_hook = [this](std::optional<Viewer_id> v, std::string_view w) {
      Session_commands::execute_cmd(st, v, w, std::nullopt);
    };
    fs = font_scale_of(st, 0);
    in.drop_preview = [](SessionState& s, Viewer_id dragged, int x, int) -> std::optional<Drop_preview> {
      for (const auto& slot : mox_workspace::Layout::strip_viewers(s.ws))
        if (slot.id != dragged && x >= slot.x && x < slot.x + slot.width)
          return Drop_preview{slot.id, Layout::DropZone::After, "Insert Column Right"};
      return std::nullopt;
    };
  }

  Viewer_id open(std::string tag, std::string body) {
    return spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "FILE", PanelAccent::Neutral,
                       PanelMode::Mono, tag, body, false)
        ->first;
  }
  Pane& pane(Viewer_id v) { return st.panes.at(v); }

  // What the renderer leaves behind: per panel a draggable header box, a tag region and a body region.
  void frame() {
    in.hit_regions.clear();
    in.boxes.clear();
    sl::Measure m{st.ops, &st.win};
    for (const auto& slot : mox_workspace::Layout::strip_viewers(st.ws)) {
      Pane& p = pane(slot.id);
      const int x = int(slot.x), y = int(slot.y) + 40, w = int(slot.width), h = int(slot.height) - 40;
      in.boxes.push_back({{x, y - 20, w, 20}, Drag_payload{slot.id, slot.title}, [](int) {}});
      auto tag = sl::compute_tag_layout(fs, p.tag, x, w, x + 12, y + 8, p.tag_hscroll, 3);
      in.hit_regions.push_back({TagOf{slot.id}, &p.tag, &p.tag_hscroll, tag.max_hscroll, x, y, w, fs.tag_bar_px,
                                x + 12, tag.lines});
      const int by = y + fs.tag_bar_px;
      auto body = sl::compute_body_layout(m, fs, st.d2_views, slot.id, p, x, by, w, h - fs.tag_bar_px);
      in.hit_regions.push_back({BodyOf{slot.id}, &p.body, &p.hscroll, body.max_hscroll, x, by, w,
                                h - fs.tag_bar_px, x + 12, body.lines});
    }
  }
  const HitRegion& region(const KeyFocus& target) {
    for (const auto& r : in.hit_regions)
      if (r.target == target) return r;
    throw std::out_of_range("no region");
  }
  // The pixel drawn at a byte offset of a region.
  std::pair<int, int> at(const KeyFocus& target, int off) {
    const auto& r = region(target);
    sl::Measure m{st.ops, &st.win};
    for (const auto& row : r.lines)
      if (off >= row.start && (off < row.stop || (off == row.stop && !row.more)))
        return {row.x + sl::x_of_byte_line(m, fs, row.kind, row.text, off - row.start, row.cont), row.text_y + 2};
    throw std::out_of_range("offset not shown");
  }
  // One gesture: the events are queued, drained in one pass, and the next gesture is a new frame far
  // enough away not to count as a double click.
  void play(std::vector<Mox_native::WindowEvent> events) {
    frame();
    for (auto& e : events) win.events.push_back(std::move(e));
    drain_events(st, in, win.width, win.height, fs, 1.0);
    st.frame_no += 40;
  }
  std::pair<std::int64_t, std::int64_t> sel(Viewer_id v) { return kt::selection_range(pane(v).body); }
};

TEST_F(Input, TypeSweepCutWithOneTwoAndPasteWithOneThree) {
  Viewer_id a = open("/tmp/a.txt  Put | ", "");
  frame();
  // An empty body has no rows: any click inside it lands on offset 0.
  const int x0 = region(BodyOf{a}).x + 30, y0 = region(BodyOf{a}).y + 30;
  play({Mouse_down{x0, y0, 1, 1, 0}, Mouse_up{x0, y0, 1, 0, 0}, Mox_native::Text_input{"hello world"}});
  EXPECT_EQ(st.key_focus, KeyFocus(BodyOf{a}));
  EXPECT_EQ(kt::to_string(pane(a).body), "hello world");

  // Sweep-select "hello".
  frame();
  auto p0 = at(BodyOf{a}, 0), p5 = at(BodyOf{a}, 5);
  play({Mouse_down{p0.first, p0.second, 1, 1, 0}, Mouse_move{p5.first, p5.second, 1, 0},
        Mouse_up{p5.first, p5.second, 1, 0, 0}});
  EXPECT_EQ(sel(a), (std::pair<std::int64_t, std::int64_t>{0, 5}));

  // Sweep "hello" again and cut it with button 2 while button 1 is held.
  play({Mouse_down{p0.first, p0.second, 1, 1, 0}, Mouse_move{p5.first, p5.second, 1, 0},
        Mouse_down{p5.first, p5.second, 2, 3, 0}, Mouse_up{p5.first, p5.second, 2, 1, 0},
        Mouse_up{p5.first, p5.second, 1, 0, 0}});
  EXPECT_EQ(kt::to_string(pane(a).body), " world");
  EXPECT_EQ(st.snarf, "hello");
  EXPECT_EQ(st.status, "chord 1-2 Cut \u2192 5 bytes");

  // Click at the end and paste with button 3 while button 1 is held: the paste stays selected.
  frame();
  auto pe = at(BodyOf{a}, 6);
  play({Mouse_down{pe.first, pe.second, 1, 1, 0}, Mouse_down{pe.first, pe.second, 3, 5, 0},
        Mouse_up{pe.first, pe.second, 3, 1, 0}, Mouse_up{pe.first, pe.second, 1, 0, 0}});
  EXPECT_EQ(kt::to_string(pane(a).body), " worldhello");
  EXPECT_EQ(sel(a), (std::pair<std::int64_t, std::int64_t>{6, 11}));
  EXPECT_EQ(st.status, "chord 1-3 Paste \u2192 5 bytes");
}

TEST_F(Input, ButtonTwoSweepOverAnEditCommandInTheTagRunsIt) {
  const std::string tag = "/tmp/b.txt  Edit , s/a/b/g | ";
  Viewer_id b = open(tag, "banana apple");
  frame();
  const int lo = int(tag.find("Edit")), hi = int(tag.find("/g") + 2);
  auto from = at(TagOf{b}, lo), to = at(TagOf{b}, hi);
  play({Mouse_down{from.first, from.second, 2, 2, 0}, Mouse_move{to.first, to.second, 2, 0},
        Mouse_up{to.first, to.second, 2, 0, 0}});
  EXPECT_EQ(kt::to_string(pane(b).body), "bbnbnb bpple");
  EXPECT_EQ(st.status, "Edit \u2192 4 change(s)");
  EXPECT_EQ(kt::to_string(pane(b).tag), tag);
  // Alt with button 1 is button 2 too.
  kt::set_string(pane(b).body, "aaa", false, false, 0);
  play({Mouse_down{from.first, from.second, 1, 1, 2}, Mouse_move{to.first, to.second, 1, 2},
        Mouse_up{to.first, to.second, 1, 0, 2}});
  EXPECT_EQ(kt::to_string(pane(b).body), "bbb");
}

TEST_F(Input, DraggingAPanelHeaderToAnotherColumnArrangesIt) {
  Viewer_id a = open("/tmp/a.txt | ", "a");
  Viewer_id b = open("/tmp/b.txt | ", "b");
  auto order = [&] {
    std::vector<Viewer_id> ids;
    for (const auto& s : mox_workspace::Layout::strip_viewers(st.ws)) ids.push_back(s.id);
    return ids;
  };
  ASSERT_EQ(order(), (std::vector<Viewer_id>{a, b}));
  frame();
  const auto& box = in.boxes.front();
  const int sx = box.rect.x + 10, sy = box.rect.y + 5;
  const auto& target = in.boxes.back();
  // 4 px is still a click.
  play({Mouse_down{sx, sy, 1, 1, 0}, Mouse_move{sx + 4, sy + 4, 1, 0}, Mouse_up{sx + 4, sy + 4, 1, 0, 0}});
  EXPECT_EQ(order(), (std::vector<Viewer_id>{a, b}));
  frame();
  const int tx = in.boxes.back().rect.x + 30;
  (void)target;
  play({Mouse_down{sx, sy, 1, 1, 0}, Mouse_move{sx + 5, sy, 1, 0}, Mouse_move{tx, sy, 1, 0},
        Mouse_up{tx, sy, 1, 0, 0}});
  EXPECT_EQ(order(), (std::vector<Viewer_id>{b, a}));
  EXPECT_EQ(st.key_focus, KeyFocus(BodyOf{a}));
  EXPECT_EQ(st.status, "arranged " + mox_workspace::Layout::strip_viewers(st.ws)[1].title +
                           " \u2192 Insert Column Right");
}

TEST_F(Input, ClickCountingIsInFramesAndPixels) {
  Viewer_id a = open("/tmp/a.txt | ", "alpha beta gamma");
  frame();
  auto p = at(BodyOf{a}, 7);
  struct Case {
    int frames, dx;
    int count;
  } cases[] = {{22, 0, 2}, {23, 0, 1}, {5, 7, 1}, {5, 6, 2}};
  for (const auto& c : cases) {
    st.click_count = 0;
    win.events = {Mouse_down{p.first, p.second, 1, 1, 0}, Mouse_up{p.first, p.second, 1, 0, 0}};
    drain_events(st, in, win.width, win.height, fs, 1.0);
    st.frame_no += c.frames;
    win.events = {Mouse_down{p.first + c.dx, p.second, 1, 1, 0}, Mouse_up{p.first + c.dx, p.second, 1, 0, 0}};
    drain_events(st, in, win.width, win.height, fs, 1.0);
    EXPECT_EQ(st.click_count, c.count) << c.frames << " " << c.dx;
    st.frame_no += 100;
  }
  // A double click selects the word.
  EXPECT_EQ(kt::selected_text(pane(a).body), "beta");
}

TEST_F(Input, KeyboardEditingAndShortcuts) {
  Viewer_id a = open("/tmp/a.txt  Put | ", "  indented");
  st.key_focus = BodyOf{a};
  kt::set_selection(pane(a).body, 10, 10);
  win.text_active = false;
  play({Mox_native::Key_special{Mox_native::SpecialKey::Enter}, Mox_native::Key_char{'x'},
        Mox_native::Key_special{Mox_native::SpecialKey::Tab}});
  EXPECT_EQ(kt::to_string(pane(a).body), "  indented\n  x  ");
  // With text input on, a character key inserts nothing by itself.
  win.text_active = true;
  play({Mox_native::Key_char{'y'}, Mox_native::Text_input{"y"}});
  EXPECT_EQ(kt::to_string(pane(a).body), "  indented\n  x  y");
  play({Mox_native::Key_char{'z', true}});
  EXPECT_EQ(kt::to_string(pane(a).body), "  indented\n  x  ");
  play({Mox_native::Key_char{'a', true}});
  EXPECT_EQ(sel(a), (std::pair<std::int64_t, std::int64_t>{0, kt::length(pane(a).body)}));

  // Ctrl+o with nothing selected: the prompt word goes into the tag, which takes the focus.
  kt::set_selection(pane(a).body, 0, 0);
  play({Mox_native::Key_char{'o', true}});
  EXPECT_EQ(kt::to_string(pane(a).tag), "/tmp/a.txt  Put | Open ");
  EXPECT_EQ(st.key_focus, KeyFocus(TagOf{a}));
  play({Mox_native::Key_char{'o', true}});
  EXPECT_EQ(kt::to_string(pane(a).tag), "/tmp/a.txt  Put | Open ");
  EXPECT_EQ(prompt_text("x", "Look "), "x  Look ");

  // Page_down moves 4 lines in a tag and 16 in a body.
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "l\n";
  kt::set_string(pane(a).tag, lines, false, false, 0);
  kt::set_string(pane(a).body, lines, false, false, 0);
  st.key_focus = TagOf{a};
  play({Mox_native::Key_special{Mox_native::SpecialKey::PgDn}});
  EXPECT_EQ(kt::pos_to_line_col(lines, kt::caret(pane(a).tag)).first, 4);
  st.key_focus = BodyOf{a};
  play({Mox_native::Key_special{Mox_native::SpecialKey::PgDn}});
  EXPECT_EQ(kt::pos_to_line_col(lines, kt::caret(pane(a).body)).first, 16);
}

TEST_F(Input, CtrlEnterInATagRunsTheLineAfterTheBarOrTheWord) {
  Viewer_id a = open("/tmp/a.txt | \nfoo | Look beta\nPut all\nnot a command", "alpha beta");
  st.key_focus = TagOf{a};
  const std::string& t = kt::to_string(pane(a).tag);
  struct Case {
    std::int64_t caret;
    std::string status;
  } cases[] = {
      {std::int64_t(t.find("beta")), "Look → line 1"},                          // after the "|": Look beta
      {std::int64_t(t.find("not") + 1), "no client subscribed for `not`"},      // unknown word: the word alone
      {std::int64_t(t.find("all")), "no client subscribed for `Put`"},          // a known word: the whole line
  };
  for (const auto& c : cases) {
    kt::set_selection(pane(a).tag, c.caret, c.caret);
    play({Mox_native::Key_special{Mox_native::SpecialKey::Enter, true}});
    EXPECT_EQ(st.status, c.status) << c.caret;
  }
}

TEST_F(Input, WheelScrollsBodiesAndPansOverTheStatusBar) {
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += "line\n";
  Viewer_id a = open("/tmp/a.txt | ", lines);
  frame();
  const auto& body = region(BodyOf{a});
  play({Mox_native::Scroll{body.x + 20, body.y + 20, 0, 90, 0}});
  EXPECT_EQ(kt::scroll_line(pane(a).body), 3);
  play({Mox_native::Scroll{body.x + 20, body.y + 20, 0, -90, 0}, Mox_native::Scroll{body.x + 20, body.y + 20, 0, -90, 0}});
  EXPECT_EQ(kt::scroll_line(pane(a).body), 0);
  const double before = st.ws.camera.target_x;
  play({Mox_native::Scroll{10, win.height - 5, 0, 90, 0}});
  EXPECT_DOUBLE_EQ(st.ws.camera.target_x - before, 162.0);
}

// An unwrapped body scrolls sideways until the caret shows on its own line: at a line's end (its
// line feed) that is the line itself, one byte further it is the next line.
TEST_F(Input, UnwrappedBodyScrollsSidewaysToTheCaretsOwnLine) {
  const std::string wide(300, 'x');
  Viewer_id a = open("/tmp/a.txt | ", "short\n" + wide + "\nend");
  pane(a).wrap = false;
  st.key_focus = BodyOf{a};
  in.fs = fs;  // as the event pump leaves it
  frame();
  const auto& body = region(BodyOf{a});
  sl::Measure m{st.ops, &st.win};
  struct Case {
    int caret;
    std::string line;
    int col;
  } cases[] = {{306, wide, 300}, {307, "end", 0}, {206, wide, 200}, {5, "short", 5}, {6, wide, 0}};
  for (const auto& c : cases) {
    kt::set_selection(pane(a).body, c.caret, c.caret);
    ensure_focus_caret_visible(st, in);
    const int x = sl::x_of_byte_line(m, fs, body.lines.front().kind, c.line, c.col), h = pane(a).hscroll;
    EXPECT_TRUE(x >= h && x <= h + body.w - 36) << "caret " << c.caret << " at x " << x << ", hscroll " << h;
  }
}

TEST_F(Input, ClicksAndTypingLandWhereTheRendererDrewTheText) {
  Viewer_id a = open("/tmp/a.txt | ", "first line\nsecond line");
  auto pal = Session_theme::palette_of(Session_theme::Theme::Dark);
  Session_render::render_frame(st, win.width, win.height, fs, pal, 0);
  adopt_frame_records(st, in);
  const HitRegion* body = nullptr;
  for (const auto& r : in.hit_regions)
    if (r.target == KeyFocus(BodyOf{a})) body = &r;
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->buffer, &pane(a).body);
  // The drawn row of "second line": a click just right of "second" puts the caret after it.
  const sl::VisualLine* row = nullptr;
  for (const auto& l : body->lines)
    if (l.text == "second line") row = &l;
  ASSERT_NE(row, nullptr);
  sl::Measure m{st.ops, &st.win};
  const int x = row->x + sl::x_of_byte_line(m, fs, row->kind, row->text, 6);
  win.events = {Mouse_down{x, row->text_y + 2, 1, 1, 0}, Mouse_up{x, row->text_y + 2, 1, 0, 0},
                Mox_native::Text_input{"!"}};
  drain_events(st, in, win.width, win.height, fs, 1.0);
  EXPECT_EQ(kt::to_string(pane(a).body), "first line\nsecond! line");
}

TEST_F(Input, QuitStopsTheLoopAndLeavesTheRestQueued) {
  win.events = {Mox_native::Quit{}, Mox_native::Text_input{"x"}};
  drain_events(st, in, win.width, win.height, fs, 1.0);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(win.events.size(), 1u);
}

}  // namespace
