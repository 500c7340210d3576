// Scripted input through the window layer's event queue, as the frame loop runs it: the real
// renderer draws a frame into the recording window, then `drain_events` handles the queued events
// against the records that frame left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <format>

#include "mox_native/window_recorder.hpp"
#include "mox_session/session_commands.hpp"
#include "mox_session/session_d2.hpp"
#include "mox_session/session_input.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_run.hpp"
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
using Mox_native::Rec_rect;
using Mox_native::Rec_text;
using Session_theme::Token;

constexpr int ctrl = 1;

struct Input : ::testing::Test {
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  FontScale fs;
  Session_theme::Palette pal = Session_theme::palette_of(Session_theme::Theme::Dark);

  Input() {
    st.ops = &win.ops();
    st.win = win.handle();
    st.ws = *Layout::create(1520.0, 832.0);
    st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
    st.exec_hook = [this](std::optional<Viewer_id> v, std::string_view w, Panel_ipc::WordOrigin o) {
      Session_commands::execute_cmd(st, v, w, std::nullopt, o);
    };
    fs = font_scale_of(st, 0);
  }

  Viewer_id open(std::string tag, std::string body, PanelMode mode = PanelMode::Mono) {
    auto v = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "FILE", PanelAccent::Neutral, mode, tag,
                         body, false)
                 ->first;
    st.ws.camera.x = st.ws.camera.target_x = 0;
    return v;
  }
  Pane& pane(Viewer_id v) { return st.panes.at(v); }

  // The renderer's frame; the draw list holds only this frame's calls.
  void frame() {
    win.calls.clear();
    st.needs_redraw = true;
    Session_render::render_frame(st, win.width, win.height, fs, pal, 0);
  }
  void drain() { Session_input::drain_events(st, win.width, win.height, fs, st.ws.camera.zoom); }
  const TextRegion& region(const KeyFocus& target) {
    for (const auto& r : st.frame.text_regions)
      if (r.owner == target) return r;
    throw std::out_of_range("no region");
  }
  const Session_render::VisiblePanel& shown(Viewer_id v) {
    for (const auto& p : st.frame.visible_panels)
      if (p.id == v) return p;
    throw std::out_of_range("panel not shown");
  }
  // The pixel drawn at a byte offset of a region.
  std::pair<int, int> at(const KeyFocus& target, int off) {
    const auto& r = region(target);
    sl::Measure m{st.ops, &st.win};
    for (const auto& row : *r.lines)
      if (off >= row.start && (off < row.stop || (off == row.stop && !row.more)))
        return {row.x + sl::x_of_byte_line(m, fs, row.kind, row.text, off - row.start, row.cont), row.text_y + 2};
    throw std::out_of_range("offset not shown");
  }
  // One gesture: a frame is drawn, the events are queued and drained in one pass, and the next gesture
  // is far enough away not to count as a double click.
  void play(std::vector<Mox_native::WindowEvent> events) {
    frame();
    for (auto& e : events) win.events.push_back(std::move(e));
    drain();
    st.frame_no += 40;
  }
  std::pair<std::int64_t, std::int64_t> sel(Viewer_id v) { return kt::selection_range(pane(v).body); }
  std::vector<Viewer_id> order() {
    std::vector<Viewer_id> ids;
    for (const auto& s : mox_workspace::Layout::strip_viewers(st.ws)) ids.push_back(s.id);
    return ids;
  }
  bool drew_rect(const Rec_rect& want) {
    for (const auto& r : win.all<Rec_rect>())
      if (r == want) return true;
    return false;
  }
  bool drew_fill(Session_theme::Colour fill) {
    for (const auto& r : win.all<Rec_rect>())
      if (r.fill == fill) return true;
    return false;
  }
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

TEST_F(Input, DraggingAPanelHeaderOntoAnotherColumnArrangesItThroughTheDrawnPreview) {
  Viewer_id a = open("/tmp/a.txt | ", "a");
  Viewer_id b = open("/tmp/b.txt | ", "b");
  ASSERT_EQ(order(), (std::vector<Viewer_id>{a, b}));
  frame();
  const Session_render::ClickBox* header = nullptr;
  for (const auto& box : st.frame.click_boxes)
    if (box.viewer_ref && box.viewer_ref->id == a) header = &box;
  ASSERT_NE(header, nullptr);
  const std::string title = header->viewer_ref->title;
  const int sx = header->x + header->w / 2, sy = header->y + header->h / 2;
  // 4 px is still a click.
  play({Mouse_down{sx, sy, 1, 1, 0}, Mouse_move{sx + 4, sy + 4, 1, 0}, Mouse_up{sx + 4, sy + 4, 1, 0, 0}});
  EXPECT_EQ(order(), (std::vector<Viewer_id>{a, b}));

  // Over the right fifth of the other panel: the frame shows where it would land and says so.
  const auto target = shown(b);
  const int tx = target.x + target.w * 9 / 10, ty = target.y + target.h / 2;
  play({Mouse_down{sx, sy, 1, 1, 0}, Mouse_move{sx + 5, sy, 1, 0}, Mouse_move{tx, ty, 1, 0}});
  ASSERT_TRUE(st.panel_drag.has_value());
  frame();
  const int band = std::max(36, target.w / 4);
  EXPECT_TRUE(drew_rect({target.x + target.w - band, target.y, band, target.h, 4, pal[Token::sel_bg],
                         pal[Token::accent]}));
  bool label = false;
  for (const auto& t : win.all<Rec_text>())
    label |= t.text == title + " \u2192 Insert Column Right" && t.colour == pal[Token::ink_bright];
  EXPECT_TRUE(label);

  win.events.push_back(Mouse_up{tx, ty, 1, 0, 0});
  drain();
  EXPECT_EQ(order(), (std::vector<Viewer_id>{b, a}));
  EXPECT_EQ(st.key_focus, KeyFocus(BodyOf{a}));
  EXPECT_EQ(st.status, "arranged " + title + " \u2192 Insert Column Right");
  // The drag is over: the next frame draws no preview.
  frame();
  EXPECT_FALSE(drew_fill(pal[Token::drag_label_bg]));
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
    drain();
    st.frame_no += c.frames;
    win.events = {Mouse_down{p.first + c.dx, p.second, 1, 1, 0}, Mouse_up{p.first + c.dx, p.second, 1, 0, 0}};
    drain();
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

// Ctrl+Enter in the settings panel runs the panel's own Send, which picks by the caret's line (the
// agent line sets the agent, another line connects the host typed); the panel's lines of tokens
// wrap with the default line wrap, where the other panels of lists keep theirs off.
TEST_F(Input, CtrlEnterInTheSettingsPanelRunsItsSendAndItWrapsWithTheDefault) {
  st.wrap_default = true;
  const std::string body = "  agent>>> claude — Ёлка 日本 e\xcc\x81\n>>> ssh://user@host/project\n";
  auto settings = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "SETTINGS", PanelAccent::Cyan,
                              PanelMode::Mono, "+Settings  Refresh | ", body, false)
                      ->first;
  auto mux = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "MUX", PanelAccent::Cyan, PanelMode::Mono,
                         "+Mux | ", "#JOB\n", false)
                 ->first;
  st.ws.camera.x = st.ws.camera.target_x = 0;
  EXPECT_TRUE(pane(settings).wrap);
  EXPECT_FALSE(pane(mux).wrap);
  for (auto at : {body.find("claude"), body.find("ssh://")}) {
    Session_state::focus_viewer(st, settings);
    st.key_focus = BodyOf{settings};
    kt::set_selection(pane(settings).body, std::int64_t(at), std::int64_t(at));
    play({Mox_native::Key_special{Mox_native::SpecialKey::Enter, true}});
    EXPECT_EQ(st.status, "no client subscribed for `Send`") << at;
  }
  struct Case {
    std::string_view word;
    bool settings_wrap;
  } cases[] = {{"Wrap default off", false}, {"Wrap default on", true}};
  for (const auto& c : cases) {
    Session_commands::execute_cmd(st, std::nullopt, c.word, std::nullopt);
    EXPECT_EQ(pane(settings).wrap, c.settings_wrap) << c.word;
    EXPECT_FALSE(pane(mux).wrap) << c.word;
  }
}

// Ctrl+F leaves "Look " at the end of the tag for the search; Ctrl+Enter after typing runs that
// search, even when the tag already holds a command after its bar.
TEST_F(Input, CtrlFThenTypingThenCtrlEnterRunsTheSearchTyped) {
  const std::string body = "line one\nline three with foo\n";
  Viewer_id a = open("/tmp/a.txt | Edit ,s/foo/bar/", body);
  st.key_focus = BodyOf{a};
  win.text_active = false;
  play({Mox_native::Key_char{'f', true}});
  ASSERT_EQ(st.key_focus, KeyFocus(TagOf{a}));
  std::vector<Mox_native::WindowEvent> typed;
  for (char c : std::string("three")) typed.push_back(Mox_native::Key_char{c});
  play(std::move(typed));
  EXPECT_EQ(kt::to_string(pane(a).tag), "/tmp/a.txt | Edit ,s/foo/bar/  Look three");
  play({Mox_native::Key_special{Mox_native::SpecialKey::Enter, true}});
  EXPECT_EQ(st.status, "Look → line 2");
  const auto at = std::int64_t(body.find("three"));
  EXPECT_EQ(sel(a), (std::pair<std::int64_t, std::int64_t>{at, at + 5}));
  EXPECT_EQ(kt::to_string(pane(a).body), body) << "the Edit command after the bar ran";

  // Once the word is gone from where it was put, the tag's own rule applies again.
  kt::set_string(pane(a).tag, "/tmp/a.txt | Look one", false, false, 21);
  play({Mox_native::Key_special{Mox_native::SpecialKey::Enter, true}});
  EXPECT_EQ(sel(a), (std::pair<std::int64_t, std::int64_t>{5, 8}));
}

TEST_F(Input, WheelScrollsBodiesAndPansOverTheStatusBar) {
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += "line\n";
  Viewer_id a = open("/tmp/a.txt | ", lines);
  frame();
  const TextRegion body = region(BodyOf{a});
  play({Mox_native::Scroll{body.x + 20, body.y + 20, 0, 90, 0}});
  EXPECT_EQ(kt::scroll_line(pane(a).body), 3);
  play({Mox_native::Scroll{body.x + 20, body.y + 20, 0, -90, 0}, Mox_native::Scroll{body.x + 20, body.y + 20, 0, -90, 0}});
  EXPECT_EQ(kt::scroll_line(pane(a).body), 0);
  const double before = st.ws.camera.target_x;
  play({Mox_native::Scroll{10, win.height - 5, 0, 90, 0}});
  EXPECT_DOUBLE_EQ(st.ws.camera.target_x - before, 162.0);
}

TEST_F(Input, ScrollbarPressesJumpPageAndDragTheThumb) {
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "row\n";
  Viewer_id a = open("/tmp/r.txt | ", lines);
  auto bar = [&] {
    frame();
    for (const auto& sb : st.frame.scrollbars)
      if (sb.id == a) return sb;
    throw std::out_of_range("no scrollbar");
  };
  const std::int64_t n = kt::line_count(pane(a).body);
  const int bx = bar().x + 4;
  // Button 2 at a quarter of the track jumps to a quarter of the lines; 1 and 3 page up and down.
  {
    auto sb = bar();
    play({Mouse_down{bx, sb.y + sb.h / 4, 2, 2, 0}, Mouse_up{bx, sb.y + sb.h / 4, 2, 0, 0}});
    EXPECT_EQ(kt::scroll_line(pane(a).body), std::int64_t(sb.h / 4) * n / sb.h);
  }
  for (int button : {1, 3}) {
    kt::set_scroll_line(pane(a).body, 200);
    auto sb = bar();
    const int y = sb.thumb_y + sb.thumb_h + 10;
    const std::int64_t page = std::max<std::int64_t>(1, std::int64_t(y - sb.y) * sb.visible_lines / sb.h);
    play({Mouse_down{bx, y, button, 1 << (button - 1), 0}, Mouse_up{bx, y, button, 0, 0}});
    EXPECT_EQ(kt::scroll_line(pane(a).body), button == 1 ? 200 - page : 200 + page) << button;
  }
  // Dragging the thumb by its grab point.
  kt::set_scroll_line(pane(a).body, 0);
  auto sb = bar();
  const int gy = sb.thumb_y + 3;
  play({Mouse_down{bx, gy, 1, 1, 0}, Mouse_move{bx, gy + 90, 1, 0}, Mouse_up{bx, gy + 90, 1, 0, 0}});
  EXPECT_EQ(kt::scroll_line(pane(a).body), std::int64_t(sb.thumb_y - sb.y + 90) * n / (sb.h - sb.thumb_h));
  EXPECT_EQ(st.key_focus, KeyFocus(BodyOf{a}));
}

// An unwrapped body scrolls sideways until the caret shows on its own line: at a line's end (its
// line feed) that is the line itself, one byte further it is the next line.
TEST_F(Input, UnwrappedBodyScrollsSidewaysToTheCaretsOwnLine) {
  const std::string wide(300, 'x');
  Viewer_id a = open("/tmp/a.txt | ", "short\n" + wide + "\nend");
  pane(a).wrap = false;
  st.key_focus = BodyOf{a};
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
    ensure_focus_caret_visible(st, fs);
    const int x = sl::x_of_byte_line(m, fs, body.lines->front().kind, c.line, c.col), h = pane(a).hscroll;
    EXPECT_TRUE(x >= h && x <= h + body.w - 36) << "caret " << c.caret << " at x " << x << ", hscroll " << h;
  }
}

TEST_F(Input, ClicksAndTypingLandWhereTheRendererDrewTheText) {
  Viewer_id a = open("/tmp/a.txt | ", "first line\nsecond line");
  frame();
  const TextRegion& body = region(BodyOf{a});
  ASSERT_EQ(body.buffer.get(), &pane(a).body);
  // The drawn row of "second line": a click just right of "second" puts the caret after it.
  const sl::VisualLine* row = nullptr;
  for (const auto& l : *body.lines)
    if (l.text == "second line") row = &l;
  ASSERT_NE(row, nullptr);
  sl::Measure m{st.ops, &st.win};
  const int x = row->x + sl::x_of_byte_line(m, fs, row->kind, row->text, 6);
  win.events = {Mouse_down{x, row->text_y + 2, 1, 1, 0}, Mouse_up{x, row->text_y + 2, 1, 0, 0},
                Mox_native::Text_input{"!"}};
  drain();
  EXPECT_EQ(kt::to_string(pane(a).body), "first line\nsecond! line");
}

TEST_F(Input, EventsForAPanelClosedSinceTheFrameDoNothingToIt) {
  Viewer_id a = open("/tmp/a.txt | ", "alpha beta");
  frame();
  auto p = at(BodyOf{a}, 3);
  close_panel_vid(st, a);
  // The frame's records still show the panel; the press and the typing must not reach its buffer.
  win.events = {Mouse_down{p.first, p.second, 1, 1, 0}, Mouse_move{p.first + 30, p.second, 1, 0},
                Mouse_up{p.first + 30, p.second, 1, 0, 0}, Mox_native::Scroll{p.first, p.second, 0, 90, 0}};
  drain();
  EXPECT_FALSE(st.sweep_region.has_value());
  EXPECT_FALSE(st.panes.contains(a));
}

// Every click box a panel's last frame left behind (tag chevrons, header, host icon, Dir tree rows,
// task boxes, the EXEC pill, the diagram tabs) is still hit-tested after the panel closed earlier in
// the same pass; pressing each must neither touch the gone panel's memory nor focus it.
TEST_F(Input, ClickBoxesOfAPanelClosedEarlierInThePassDoNothing) {
  const std::string long_tag = "/tmp/x.md Del Put | " + std::string(400, 'w');
  struct Case {
    std::string tag, body;
    PanelMode mode;
  };
  const std::vector<Case> cases = {
      {long_tag, "notes\n", PanelMode::Mono},
      {"/w/ Get | ", "../\n[-] src/\n  main.cpp    120 B\n", PanelMode::Dir},
      {"/w/n.md | ", "- [ ] todo item\n```sh\necho hi\n```\n```d2\na -> b\n```\n", PanelMode::Prose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Viewer_id keep = open("/tmp/keep.txt | ", "kept");
    Viewer_id v = open(c.tag, c.body, c.mode);
    frame();
    const auto shown_v = shown(v);
    std::vector<std::pair<int, int>> centres;
    for (const auto& box : st.frame.click_boxes)
      if (Session_render::inside(box.x + box.w / 2, box.y + box.h / 2, shown_v.x, shown_v.y, shown_v.w, shown_v.h))
        centres.emplace_back(box.x + box.w / 2, box.y + box.h / 2);
    ASSERT_GE(centres.size(), 3u);
    close_panel_vid(st, v);
    for (auto [x, y] : centres) {
      win.events = {Mouse_down{x, y, 1, 1, 0}, Mouse_up{x, y, 1, 0, 0}};
      drain();
      st.frame_no += 40;
      EXPECT_NE(st.key_focus, KeyFocus(BodyOf{v})) << x << "," << y;
      EXPECT_FALSE(st.panes.contains(v));
    }
    close_panel_vid(st, keep);
  }
}

TEST_F(Input, DiagramIsPannedZoomedResetAndResizedThroughTheFramesRecords) {
  Viewer_id a = open("/tmp/d.md | ", "Intro\n```d2\na -> b\nb -> c\n```\nafter\n", PanelMode::Prose);
  frame();
  ASSERT_EQ(st.frame.d2_viewports.size(), 1u);
  auto vp = st.frame.d2_viewports.front();
  Session_d2::D2View& view = st.d2_views.at({int(a), vp.cell_index});
  ASSERT_EQ(vp.view.get(), &view);
  const int px = vp.x + vp.w / 2, py = (vp.visible_top + vp.visible_bottom) / 2;

  // Dragging moves the picture by the pointer's motion, in window pixels.
  play({Mouse_down{px, py, 1, 1, 0}, Mouse_move{px + 30, py + 10, 1, 0}, Mouse_up{px + 30, py + 10, 1, 0, 0}});
  EXPECT_EQ(view.pan_x, 30.0);
  EXPECT_EQ(view.pan_y, 10.0);
  EXPECT_EQ(st.key_focus, KeyFocus(BodyOf{a}));

  // Ctrl+wheel zooms about the pointer: the scene point under it stays there.
  frame();
  vp = st.frame.d2_viewports.front();
  const auto& scene = *vp.scene;
  auto scene_at = [&](int mx, int my) {
    auto t = Session_d2::effective_transform(vp.x, vp.y, vp.w, vp.h, view, scene);
    return std::pair{(mx - t.ox) / t.s, (my - t.oy) / t.s};
  };
  const int zx = px + 17, zy = py - 9;
  const auto before = scene_at(zx, zy);
  const double fit = Session_d2::compute_fit_scale(vp.w, vp.h, scene);
  play({Mox_native::Scroll{zx, zy, 0, -90, ctrl}});
  EXPECT_NEAR(Session_d2::effective_scale(vp.w, vp.h, view, scene), std::min(4.0, fit * 1.15), 1e-9);
  const auto after = scene_at(zx, zy);
  EXPECT_NEAR(after.first, before.first, 0.5);
  EXPECT_NEAR(after.second, before.second, 0.5);
  // Over a diagram Ctrl+wheel leaves the font size alone, and the zoom label shows the new scale.
  EXPECT_EQ(st.font_delta, 0);
  frame();
  bool percent = false;
  for (const auto& t : win.all<Rec_text>()) percent |= t.text == std::to_string(int(std::lround(100 * fit * 1.15))) + "%";
  EXPECT_TRUE(percent);

  // A double click goes back to the fitted, centred picture.
  play({Mouse_down{px, py, 1, 1, 0}, Mouse_up{px, py, 1, 0, 0}, Mouse_down{px, py, 1, 1, 0},
        Mouse_up{px, py, 1, 0, 0}});
  EXPECT_EQ(view.view_scale, 0.0);
  EXPECT_EQ(view.pan_x, 0.0);
  EXPECT_EQ(view.pan_y, 0.0);
  EXPECT_EQ(st.status, "D2 diagram reset to Fit");

  // The grip below the diagram sets its height, within 140..760, and the next frame lays it out so.
  struct Case {
    int dy, height;
  } cases[] = {{40, Session_d2::default_view_height + 40}, {-2000, 140}, {2000, 760}};
  for (const auto& c : cases) {
    frame();
    ASSERT_EQ(st.frame.d2_resizers.size(), 1u) << c.dy;
    const auto grip = st.frame.d2_resizers.front();
    const int gx = grip.x + grip.w / 2, gy = grip.y + grip.h / 2;
    play({Mouse_down{gx, gy, 1, 1, 0}, Mouse_move{gx, gy + c.dy, 1, 0}, Mouse_up{gx, gy + c.dy, 1, 0, 0}});
    EXPECT_EQ(view.view_height, c.height) << c.dy;
    EXPECT_EQ(st.status, std::format("D2 diagram height \u2192 {}px", view.view_height));
    frame();
    EXPECT_EQ(st.frame.d2_viewports.front().h, c.height) << c.dy;
  }
}

TEST_F(Input, ADiagramPopOutZoomsWithThePlainWheelAndPansSideways) {
  Viewer_id a = open("/tmp/d.md | ", "```d2\na -> b\n```\n", PanelMode::Prose);
  frame();
  ASSERT_EQ(st.frame.d2_viewports.size(), 1u);
  open_d2_popout_panel(st, a, st.frame.d2_viewports.front().cell_index);
  auto pop = mox_workspace::Layout::focused_viewer(st.ws);
  ASSERT_TRUE(pop && *pop != a);
  for (const auto& v : mox_workspace::Layout::strip_viewers(st.ws))
    if (v.id == *pop) st.ws.camera.x = st.ws.camera.target_x = v.x;
  frame();
  const Session_render::D2Viewport* vp = nullptr;
  for (const auto& v : st.frame.d2_viewports)
    if (v.panel == *pop) vp = &v;
  ASSERT_NE(vp, nullptr);
  ASSERT_TRUE(vp->in_popout);
  const auto viewport = *vp;
  Session_d2::D2View& view = *viewport.view;
  const int px = viewport.x + viewport.w / 2, py = (viewport.visible_top + viewport.visible_bottom) / 2;
  const double fit = Session_d2::compute_fit_scale(viewport.w, viewport.h, *viewport.scene);
  play({Mox_native::Scroll{px, py, 0, 90, 0}});
  EXPECT_NEAR(Session_d2::effective_scale(viewport.w, viewport.h, view, *viewport.scene), std::max(0.25, fit * 0.87),
              1e-9);
  EXPECT_EQ(st.font_delta, 0);
  const double pan = view.pan_x;
  play({Mox_native::Scroll{px, py, 2, 0, 0}});
  EXPECT_EQ(view.pan_x, pan - 48.0);
}

TEST_F(Input, ButtonTwoAndThreeSweepsDrawTheirBandUntilReleased) {
  const std::string text = "alpha beta gamma";
  Viewer_id a = open("/tmp/s.txt  " + text + " | ", text);
  struct Case {
    KeyFocus target;
    int offset;  // where the sweep starts in the region's buffer
    int button;
    Token band;
  } cases[] = {
      {BodyOf{a}, 0, 2, Token::sweep_exec},
      {BodyOf{a}, 0, 3, Token::sweep_look},
      {TagOf{a}, int(std::string("/tmp/s.txt  ").size()), 2, Token::sweep_exec},
  };
  for (const auto& c : cases) {
    frame();
    const auto from = at(c.target, c.offset), to = at(c.target, c.offset + 10);
    const int bit = 1 << (c.button - 1);
    win.events = {Mouse_down{from.first, from.second, c.button, bit, 0}, Mouse_move{to.first, to.second, bit, 0}};
    drain();
    frame();
    EXPECT_TRUE(drew_fill(pal[c.band])) << c.button;
    win.events = {Mouse_up{to.first, to.second, c.button, 0, 0}};
    drain();
    frame();
    EXPECT_FALSE(drew_fill(pal[c.band])) << c.button;
    st.frame_no += 40;
  }
}

TEST_F(Input, SweepHeldBelowTheBodyScrollsItAndExtendsTheSelection) {
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "line " + std::to_string(i) + "\n";
  Viewer_id a = open("/tmp/l.txt | ", lines);
  frame();
  const auto p = at(BodyOf{a}, 0);
  const TextRegion body = region(BodyOf{a});
  const int below = body.y + body.h + 40;
  win.events = {Mouse_down{p.first, p.second, 1, 1, 0}, Mouse_move{p.first, below, 1, 0}};
  drain();
  const auto first_reach = sel(a).second;
  // Frame passes as the loop runs them: tick, draw, input (none queued), with a fixed frame time.
  for (int i = 0; i < 20; ++i) {
    st.frame_dt = 0.05;
    Session_run::tick_panels_and_animations(st, win.width);
    frame();
    drain();
  }
  const auto scrolled = kt::scroll_line(pane(a).body);
  EXPECT_GT(scrolled, 5);
  EXPECT_LT(scrolled, 40);
  EXPECT_FALSE(st.autoscrolled);
  // The selection follows the view: it still starts at the press and now ends on the last row shown.
  const auto [lo, hi] = sel(a);
  EXPECT_EQ(lo, 0);
  EXPECT_GT(hi, first_reach);
  EXPECT_EQ(hi, region(BodyOf{a}).lines->back().stop);
  // Back inside the body the scrolling stops.
  win.events = {Mouse_move{p.first, body.y + body.h / 2, 1, 0}};
  drain();
  for (int i = 0; i < 5; ++i) {
    st.frame_dt = 0.05;
    Session_run::tick_panels_and_animations(st, win.width);
    frame();
  }
  EXPECT_EQ(kt::scroll_line(pane(a).body), scrolled);
}

TEST_F(Input, QuitStopsTheLoopAndLeavesTheRestQueued) {
  win.events = {Mox_native::Quit{}, Mox_native::Text_input{"x"}};
  drain();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(win.events.size(), 1u);
}

}  // namespace

namespace {

// Non-ASCII text on the monospace grid: every character is one cell (East Asian wide ones two),
// whatever its bytes, for the drawn tokens, a click, the keys and the caret alike.
TEST_F(Input, MonospaceCellsAreCharactersNotBytes) {
  // A source file, whose lines are drawn token by token in their syntax colours.
  Viewer_id a = open("/tmp/u.sh | ", "héllo wörld\n┌──┐ box\n日本語 end\n");
  st.key_focus = BodyOf{a};
  frame();
  const int cw = fs.mono_cell_px;
  const TextRegion& body = region(BodyOf{a});
  auto row_of = [&](std::string_view text) -> const sl::VisualLine& {
    for (const auto& l : *body.lines)
      if (l.text == text) return l;
    throw std::out_of_range("row not drawn");
  };
  auto drawn_at = [&](std::string_view token) {
    for (const auto& t : win.all<Rec_text>())
      if (t.text == token) return t.x;
    return -1;
  };
  struct Case {
    std::string row, token;
    int column;
  } cases[] = {{"héllo wörld", "wörld", 6}, {"┌──┐ box", "box", 5}, {"日本語 end", "end", 7}};
  for (const auto& c : cases) EXPECT_EQ(drawn_at(c.token), row_of(c.row).x + c.column * cw) << c.token;

  // A click in the right half of 語 lands before it; typing goes there and the caret is drawn there.
  const auto& cjk = row_of("日本語 end");
  const int y = cjk.text_y + 2;
  const int x = cjk.x + 4 * cw + cw * 3 / 2;
  win.events = {Mouse_down{x, y, 1, 1, 0}, Mouse_up{x, y, 1, 0, 0}};
  drain();
  EXPECT_EQ(kt::caret(pane(a).body), cjk.start + 6);
  play({Mox_native::Key_special{Mox_native::SpecialKey::Right}, Mox_native::Text_input{"!"}});
  EXPECT_EQ(kt::to_string(pane(a).body), "héllo wörld\n┌──┐ box\n日本語! end\n");
  frame();
  const auto& typed = row_of("日本語! end");
  bool caret_drawn = false;
  for (const auto& r : win.all<Rec_rect>())
    caret_drawn |= r.w == 2 && r.fill == pal[Token::accent] && r.x == typed.x + 7 * cw;
  EXPECT_TRUE(caret_drawn) << "caret after the exclamation mark, column 7";
}

}  // namespace
