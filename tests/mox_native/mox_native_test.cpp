// The typed window interface over a real headless window (raw events are placed in its ring as the
// SDL translation would), and the recording double that painters are tested against.
#include "mox_native/mox_native.hpp"

#include "mox_native/win_internal.hpp"
#include "mox_native/window_recorder.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace Mox_native;

namespace {

// A failed open is recorded, and an empty handle is returned instead of reading a missing value.
// Callers still have to check the handle before they use the window.
WindowHandle open_headless_handle() {
  auto h = open_window("test", 200, 100, true);
  EXPECT_TRUE(h);
  return h ? *h : WindowHandle();
}

// The parameters follow the field order of mox_win_ev_t, because the return fills it by position.
// Trailing arguments default to zero, so a case names only what it needs.
mox_win_ev_t raw(int kind, int x = 0, int y = 0, int dx = 0, int dy = 0, int code = 0, int ch = 0, int buttons = 0,
                 int mods = 0) {
  return {kind, x, y, dx, dy, code, ch, buttons, mods};
}

// A painter as the session's drawing modules are written: a chip with a label centred in it.
void paint_chip(const Window_ops& ops, const WindowHandle& h, int x, int y, std::string_view label) {
  // The width must be known before anything is drawn, as the clip, the box and the centring all
  // depend on it. The box is 16 wider than the text, which leaves 8 on each side.
  int tw = ops.measure_text(&h, FontSlot::SANS_BOLD, 12, std::nullopt, std::nullopt, label);
  int w = tw + 16;
  ops.set_clip(h, x, y, w, 20);
  // The interface takes colours as signed 32-bit values. The casts keep the bits of literals such
  // as 0xffffffff that are too large for a positive int32_t.
  ops.fill_round_rect(h, x, y, w, 20, 6, int32_t(0x203040ffu), int32_t(0x8090a0ffu));
  ops.draw_text_styled(h, FontSlot::SANS_BOLD, 12, x + (w - tw) / 2, y + 4, std::nullopt, int32_t(0xffffffffu),
                       label);
}

}  // namespace

TEST(MoxNative, RawEventsDecodeToTypedEvents) {
  WindowHandle h = open_headless_handle();
  mox_desktop_win* w = h.get();
  ASSERT_TRUE(w);
  // The event carries only a slot number in its code; the path waits here. The first drop case
  // takes it out, which is why a later case with the same slot has to be skipped. The order of
  // those two cases matters.
  w->drop_paths[3] = "/tmp/dropped.txt";
  const int ctrl = MOX_MOD_CTRL, alt = MOX_MOD_ALT, shift = MOX_MOD_SHIFT;
  struct Case {
    mox_win_ev_t ev;
    std::optional<WindowEvent> want;  // none: skipped
  };
  // Mouse and scroll events keep the modifiers as a bit mask, while key events split them into
  // flags: ctrl and alt for characters, with shift added for special keys. A typed mouse event
  // takes its button from code and its held buttons from buttons.
  const Case cases[] = {
      {raw(MOX_WIN_EV_QUIT), Quit{}},
      {raw(MOX_WIN_EV_RESIZE, 800, 600), Resize{800, 600}},
      {raw(MOX_WIN_EV_MOUSE_DOWN, 10, 20, 0, 0, 1, 0, 1, shift), Mouse_down{10, 20, 1, 1, shift}},
      {raw(MOX_WIN_EV_MOUSE_UP, 11, 21, 0, 0, 3, 0, 1, 0), Mouse_up{11, 21, 3, 1, 0}},
      {raw(MOX_WIN_EV_MOUSE_MOVE, 5, 6, 1, 1, 0, 0, 2, alt), Mouse_move{5, 6, 2, alt}},
      {raw(MOX_WIN_EV_SCROLL, 7, 8, 0, -90, 0, 0, 0, ctrl), Scroll{7, 8, 0, -90, ctrl}},
      {raw(MOX_WIN_EV_KEY, 0, 0, 0, 0, 0, 'a', 0, ctrl), Key_char{'a', true, false}},
      {raw(MOX_WIN_EV_KEY, 0, 0, 0, 0, MOX_KEY_TAB, 0, 0, shift), Key_special{SpecialKey::Tab, false, false, true}},
      {raw(MOX_WIN_EV_KEY, 0, 0, 0, 0, MOX_KEY_F1, 0, 0, ctrl | alt), Key_special{SpecialKey::F1, true, true, false}},
      {raw(MOX_WIN_EV_KEY_UP, 0, 0, 0, 0, MOX_KEY_LEFT, 0, 0, 0), Key_up_special{SpecialKey::Left, false, false, false}},
      {raw(MOX_WIN_EV_KEY_UP, 0, 0, 0, 0, 0, '~', 0, alt), Key_up_char{'~', false, true}},
      {raw(MOX_WIN_EV_DROP_FILE, 30, 40, 0, 0, 3), Drop_file{30, 40, "/tmp/dropped.txt"}},
      // Skipped: no kind, an unknown kind, a key without a special code or printable character, a drop
      // whose slot was already taken.
      {raw(MOX_WIN_EV_NONE), std::nullopt},
      {raw(99), std::nullopt},
      {raw(MOX_WIN_EV_KEY, 0, 0, 0, 0, 0, 10), std::nullopt},
      {raw(MOX_WIN_EV_KEY, 0, 0, 0, 0, 0, 127), std::nullopt},
      {raw(MOX_WIN_EV_DROP_FILE, 0, 0, 0, 0, 3), std::nullopt},
  };
  for (const auto& c : cases) {
    mox_native_detail::push_ev(w, c.ev);
    // A marker after every case shows that a skipped event yields the next one.
    mox_native_detail::push_ev(w, raw(MOX_WIN_EV_RESIZE, 1, 1));
    // One poll has to step over a skipped event and return the marker behind it. If it returned
    // nothing instead, a caller that polls until empty would stop with events still queued.
    auto got = poll_event(h);
    if (c.want) {
      EXPECT_EQ(got, c.want) << "raw kind " << c.ev.kind;
      EXPECT_EQ(poll_event(h), WindowEvent(Resize{1, 1}));
    } else {
      EXPECT_EQ(got, WindowEvent(Resize{1, 1})) << "raw kind " << c.ev.kind << " was not skipped";
    }
  }
  // Every case used up its event and its marker, so anything left here would mean that a poll had
  // returned something twice or too early.
  EXPECT_EQ(poll_event(h), std::nullopt);

  // Text arrives through its slot, cut to 1,023 bytes; a drop path is cut to 4,095.
  inject_text_input(h, std::string(2000, 'x'));
  EXPECT_EQ(poll_event(h), WindowEvent(Text_input{std::string(1023, 'x')}));
  w->drop_paths[4] = std::string(5000, 'p');
  mox_native_detail::push_ev(w, raw(MOX_WIN_EV_DROP_FILE, 1, 2, 0, 0, 4));
  EXPECT_EQ(poll_event(h), WindowEvent(Drop_file{1, 2, std::string(4095, 'p')}));
  // The explicit length is needed: built from the literal alone, the string would already end at
  // the NUL and the test would show nothing.
  inject_text_input(h, std::string("ab\0cd", 5));
  EXPECT_EQ(poll_event(h), WindowEvent(Text_input{"ab"})) << "text ends at its first NUL";
}

TEST(MoxNative, FontSlotsKeysAndTextMeasure) {
  EXPECT_EQ(font_code(FontSlot::MONO), 0);
  EXPECT_EQ(font_code(FontSlot::CUSTOM_3), 15);
  const std::pair<FontSlot, int> sizes[] = {
      {FontSlot::MONO, 13},     {FontSlot::SANS_BOLD_ITALIC, 13}, {FontSlot::SERIF, 15},    {FontSlot::SERIF_ITALIC, 15},
      {FontSlot::SERIF_BOLD, 18}, {FontSlot::SERIF_BOLD_ITALIC, 18}, {FontSlot::CUSTOM_0, 15}, {FontSlot::CUSTOM_3, 15},
  };
  for (auto [slot, size] : sizes) EXPECT_EQ(default_size_of_font(slot), size) << font_code(slot);
  // The special codes run from 1001 to 1014; the values on either side of that range decode to
  // nothing.
  EXPECT_EQ(decode_special(1000), std::nullopt);
  EXPECT_EQ(decode_special(1001), SpecialKey::Left);
  EXPECT_EQ(decode_special(1008), SpecialKey::Tab);
  EXPECT_EQ(decode_special(1014), SpecialKey::F1);
  EXPECT_EQ(decode_special(1015), std::nullopt);

  WindowHandle h = open_headless_handle();
  ASSERT_TRUE(h.is_open());
  const std::string text = "Serif bold";
  int whole = measure_text(&h, FontSlot::SANS, std::nullopt, std::nullopt, std::nullopt, text);
  EXPECT_GT(whole, 0);
  // The fifth argument limits the bytes measured. None and -1 both mean the whole text, 0 means
  // nothing, and 999 further down simply stops at the end of the ten bytes.
  EXPECT_EQ(measure_text(&h, FontSlot::SANS, std::nullopt, std::nullopt, -1, text), whole);
  EXPECT_EQ(measure_text(&h, FontSlot::SANS, std::nullopt, std::nullopt, 0, text), 0);
  // Five bytes cover just "Serif", so the result must be narrower than the full text.
  EXPECT_LT(measure_text(&h, FontSlot::SANS, std::nullopt, std::nullopt, 5, text), whole);
  EXPECT_EQ(measure_text(&h, FontSlot::SANS, 13, 0, 999, text), whole) << "defaults are size 13, tracking 0";
  EXPECT_GT(measure_text(nullptr, FontSlot::SANS, std::nullopt, std::nullopt, std::nullopt, text), 0)
      << "without a window: built-in metrics at scale 1";
  clear(h, 0);
  // With no size given, the slot's own default applies, 18 for this face, and the returned advance
  // must equal the width measured at that size.
  EXPECT_EQ(draw_text_styled(h, FontSlot::SERIF_BOLD, std::nullopt, 0, 0, std::nullopt, int32_t(0xffffffffu), text),
            measure_text(&h, FontSlot::SERIF_BOLD, 18, 0, std::nullopt, text));
  // Shows that sizes 18 and 13 give different widths for this text. If they did not, the check
  // above would also pass with the wrong default.
  EXPECT_NE(measure_text(&h, FontSlot::SERIF_BOLD, 18, 0, std::nullopt, text),
            measure_text(&h, FontSlot::SERIF_BOLD, 13, 0, std::nullopt, text));
}

TEST(MoxNative, ClipboardLimitsAndAClosedHandle) {
  WindowHandle h = open_headless_handle();
  ASSERT_TRUE(h.is_open());
  // A window that has been given no data returns two empty strings, not an error.
  EXPECT_EQ(get_clipboard_data(h), (std::pair<std::string, std::string>("", "")));
  // Text stops at its first NUL, so of these 12 bytes only "before" is kept.
  set_clipboard_text(h, std::string("before\0after", 12));
  EXPECT_EQ(get_clipboard_text(h), "before");
  // Text beyond 65535 bytes is cut, not refused.
  set_clipboard_text(h, std::string(70000, 'c'));
  EXPECT_EQ(get_clipboard_text(h), std::string(65535, 'c'));
  std::string long_type = "application/x-" + std::string(100, 't');
  // Typed data is binary and keeps its NUL bytes, unlike text. Only the type name is cut: 14 + 100
  // = 114 characters go in and 95 come back.
  set_clipboard_data(h, long_type, std::string("\0\1\2", 3));
  auto [mime, bytes] = get_clipboard_data(h);
  EXPECT_EQ(mime, long_type.substr(0, 95));
  EXPECT_EQ(bytes, std::string("\0\1\2", 3));
  EXPECT_FALSE(load_font_file(h, FontSlot::CUSTOM_0, "/nonexistent/font.ttf"));
  // A name that starts with a colon selects a face and is not looked up as a path, so this works
  // without a font file.
  EXPECT_TRUE(load_font_file(h, FontSlot::CUSTOM_0, ":builtin"));

  // Copies share the window; closing through one empties them all, and releasing them later is safe.
  WindowHandle copy = h;
  // Closes through the original and then uses only the copy, to show that the closed state is
  // shared and not held in each handle.
  close_window(h);
  EXPECT_FALSE(copy.is_open());
  EXPECT_EQ(window_size(copy), std::pair(0, 0));
  EXPECT_EQ(poll_event(copy), std::nullopt);
  EXPECT_EQ(get_clipboard_text(copy), "");
  EXPECT_EQ(measure_text(&copy, FontSlot::MONO, std::nullopt, std::nullopt, std::nullopt, "abc"), 0);
  EXPECT_EQ(draw_text_styled(copy, FontSlot::MONO, std::nullopt, 0, 0, std::nullopt, -1, "abc"), 0);
  // These four bytes are too short for a scene, and an open window would say so. The empty result
  // shows that the closed handle is noticed before the buffer is looked at.
  EXPECT_EQ(draw_wgpu_scene(copy, 0, 0, 10, 10, "MGPU"), "");
  EXPECT_EQ(audio_ctl(copy, 0, 0, 44100, 2, false, "abcd"), 0);
  EXPECT_EQ(wgpu3d_draw_gen(copy), 0u);
  clear(copy, 0);
  present(copy);
  // A second close, through the other handle, must do nothing; the window is already gone.
  close_window(copy);
}

TEST(MoxNative, TheRecordCallsTheRealWindow) {
  // Painters reach the window only through this table of functions, so the same painter can run
  // here and against the recorder in the next test.
  const Window_ops& ops = native_ops();
  auto opened = ops.open_window("record", 300, 120, true);
  ASSERT_TRUE(opened);
  const WindowHandle& h = *opened;
  EXPECT_EQ(ops.window_size(h), std::pair(300, 120));
  EXPECT_EQ(ops.mono_cell_width(h, 13), mox_win_mono_cell_width(13));
  // A headless window's voices run on the virtual clock.
  EXPECT_EQ(ops.audio_ctl(h, 0, 0, 44100, 2, false, std::string(400, '\0')), 400);
  EXPECT_EQ(ops.audio_ctl(h, 1, -1, 0, 0, false, ""), 0);
  ops.clear(h, 0);
  paint_chip(ops, h, 10, 10, "chip");
  // The box is one instance and the label adds at least one glyph. The exact number depends on how
  // the text is drawn, so only a lower bound is checked.
  EXPECT_GE(h.get()->inst_count, 2u);
  EXPECT_EQ(ops.draw_wgpu_scene(h, 0, 0, 10, 10, "not a scene"), "scene not drawn: scene buffer of 11 bytes is "
                                                                    "shorter than its 32-byte header");
  ops.present(h);
  // A refused scene is reported by the draw call alone and must not leave the window with a GPU
  // error.
  EXPECT_EQ(ops.gpu_status(h), "");
  ops.close_window(h);
  // h refers to the handle inside opened, so closing through it empties that same handle.
  EXPECT_FALSE(h.is_open());
}

TEST(MoxNative, TheRecordingDoubleLogsWhatAPainterDraws) {
  Recording_window rec(640, 480);
  const Window_ops& ops = rec.ops();
  const WindowHandle& h = rec.handle();
  paint_chip(ops, h, 100, 50, "chip");
  // The clip, the box and the text, in drawing order. The painter's measuring call leaves no
  // entry, because it draws nothing.
  ASSERT_EQ(rec.calls.size(), 3u);
  // Measured without a window. The recorder has none either, so both use the built-in metrics and
  // the widths can be compared exactly.
  int tw = measure_text(nullptr, FontSlot::SANS_BOLD, 12, 0, std::nullopt, "chip");
  EXPECT_EQ(std::get<Rec_clip>(rec.calls[0]), (Rec_clip{100, 50, tw + 16, 20}));
  EXPECT_EQ(std::get<Rec_rect>(rec.calls[1]),
            (Rec_rect{100, 50, tw + 16, 20, 6, int32_t(0x203040ffu), int32_t(0x8090a0ffu)}));
  auto texts = rec.all<Rec_text>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "chip");
  // 100 + (tw + 16 - tw) / 2 = 108, whatever the width of the label.
  EXPECT_EQ(texts[0].x, 108);
  EXPECT_EQ(texts[0].advance, tw) << "the double advances text with the real metrics";

  // Events, sizes, clipboard and scene counters come from its fields.
  rec.events.push_back(Key_char{'q', true, false});
  EXPECT_EQ(ops.poll_event(h), WindowEvent(Key_char{'q', true, false}));
  // The first poll removed the queued event, so a painter's event loop ends by itself once the
  // list is used up.
  EXPECT_EQ(ops.poll_event(h), std::nullopt);
  EXPECT_EQ(ops.window_size(h), std::pair(640, 480));
  ops.set_clipboard_text(h, "copied");
  EXPECT_EQ(ops.get_clipboard_text(h), "copied");
  EXPECT_EQ(ops.draw_wgpu_scene(h, 0, 0, 10, 10, "scene"), "");
  EXPECT_EQ(ops.wgpu3d_draw_gen(h), 1u);
  // A text set here becomes the result of later scene calls and makes them count as not drawn.
  rec.scene_report = "scene not drawn: test";
  EXPECT_EQ(ops.draw_wgpu_scene(h, 0, 0, 10, 10, "scene"), "scene not drawn: test");
  EXPECT_EQ(ops.wgpu3d_draw_gen(h), 1u) << "an undrawn scene does not advance the counter";
  // The refused scene is logged too. A test that wants to know what was really drawn has to look
  // at the counter, not at the number of log entries.
  EXPECT_EQ(rec.all<Rec_scene>().size(), 2u);
}
