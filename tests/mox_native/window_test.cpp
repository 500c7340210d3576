// The window object without a display: the event ring, injected text, the local clipboard copies.
#include "desktop_win.hpp"
#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/win_internal.hpp"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using Mox_native_test::Win;

// The slot comes from the event's code. Taking a text empties its slot, so a second call gives an
// empty string.
std::string take_text(mox_desktop_win* w, int slot) {
  char buf[1024];
  size_t n = mox_win_take_text_input(w, slot, buf, sizeof buf);
  return std::string(buf, n);
}

}  // namespace

TEST(WindowHeadless, TouchesNoSdl) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Win w(mox_win_open(nullptr, 100, 100, 1));
  ASSERT_TRUE(w);
  // With 0 SDL returns the mask of all running subsystems. It belongs to the whole process, so a
  // test that left SDL running would make this fail as well.
  EXPECT_EQ(SDL_WasInit(0), 0u);
  EXPECT_FALSE(w->sdl_inited);
  EXPECT_EQ(w->sdl_win, nullptr);
  mox_win_ev_t ev{};
  EXPECT_EQ(mox_win_poll_event(w.get(), &ev), 0);
  mox_win_set_clipboard(w.get(), "x");
  mox_win_clear(w.get(), 0);
  mox_win_present(w.get());
  EXPECT_EQ(SDL_WasInit(0), 0u);
}

TEST(WindowHeadless, InjectedTextTravelsTheEventRing) {
  Win w(mox_win_open(nullptr, 100, 100, 1));
  ASSERT_TRUE(w);
  EXPECT_FALSE(mox_win_text_input_active(w.get()));
  // Neither the empty nor the null text may queue an event: the first poll below already has to
  // deliver "typed", and the next one finds nothing.
  mox_win_inject_text_input(w.get(), "");
  mox_win_inject_text_input(w.get(), nullptr);
  mox_win_inject_text_input(w.get(), "typed");
  mox_win_ev_t ev{};
  ASSERT_EQ(mox_win_poll_event(w.get(), &ev), 1);
  EXPECT_EQ(ev.kind, MOX_WIN_EV_TEXT_INPUT);
  EXPECT_EQ(ev.mods, 0);
  EXPECT_EQ(take_text(w.get(), ev.code), "typed");
  EXPECT_EQ(take_text(w.get(), ev.code), "");
  EXPECT_EQ(mox_win_poll_event(w.get(), &ev), 0);
}

TEST(WindowHeadless, FullRingDropsNewEvents) {
  Win w(mox_win_open(nullptr, 100, 100, 1));
  ASSERT_TRUE(w);
  // One more than the ring's 256 places, so the last text is the one dropped.
  for (int i = 0; i < 257; ++i) mox_win_inject_text_input(w.get(), std::to_string(i).c_str());
  int got = 0;
  mox_win_ev_t ev{};
  while (mox_win_poll_event(w.get(), &ev)) {
    // Texts live in 16 slots used in turn, so event 17 carries code 1. With this many events the
    // slots are reused long before the polling starts, which is why only the codes are compared.
    EXPECT_EQ(ev.code, got % 16) << "in order";
    ++got;
  }
  EXPECT_EQ(got, 256);
  // The ring counters only grow; after draining the ring takes events again.
  mox_win_inject_text_input(w.get(), "after");
  ASSERT_EQ(mox_win_poll_event(w.get(), &ev), 1);
  EXPECT_EQ(take_text(w.get(), ev.code), "after");
}

TEST(WindowHeadless, LocalClipboard) {
  Win w(mox_win_open(nullptr, 100, 100, 1));
  ASSERT_TRUE(w);
  char buf[32];
  char mime[32];
  // Starts at a wrong value on purpose: a failed read has to set the length to 0 and the type to
  // an empty string, not leave them untouched.
  size_t len = 99;
  EXPECT_EQ(mox_win_get_clipboard(w.get(), buf, sizeof buf), 0u);
  EXPECT_EQ(mox_win_get_clipboard_data(w.get(), mime, sizeof mime, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_STREQ(mime, "");

  mox_win_set_clipboard(w.get(), "hello");
  void* data = mox_win_get_clipboard_data(w.get(), mime, sizeof mime, &len);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(mime, "text/plain");
  EXPECT_EQ(std::string(static_cast<char*>(data), len), "hello");
  // The returned block belongs to the caller, who releases it with free.
  std::free(data);

  // The leading bytes decide the type when they are recognised, whatever was announced; otherwise
  // the announced type stays. The lengths are given where a literal holds zero bytes, such as
  // BM\0\0, which would end at two.
  struct Case {
    const char* announced;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"image/png", std::string("BM\0\0", 4), "image/bmp"},
      {"image/bmp", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"image/png", std::string("\x89PNG\r\n\x1a", 7), "image/png"},  // too short to sniff: as announced
      {"application/x-thing", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"application/x-thing", "plain", "application/x-thing"},
  };
  for (const auto& c : cases) {
    mox_win_set_clipboard_data(w.get(), c.announced, c.bytes.data(), c.bytes.size());
    data = mox_win_get_clipboard_data(w.get(), mime, sizeof mime, &len);
    ASSERT_NE(data, nullptr) << c.announced;
    EXPECT_STREQ(mime, c.want);
    EXPECT_EQ(std::string(static_cast<char*>(data), len), c.bytes);
    std::free(data);
    EXPECT_EQ(mox_win_get_clipboard(w.get(), buf, sizeof buf), 0u) << "data replaced the text";
  }

  // A type without data leaves nothing to read.
  mox_win_set_clipboard_data(w.get(), "image/png", nullptr, 0);
  // The bytes stored by the last case above are gone too, so the empty call replaces them.
  EXPECT_EQ(mox_win_get_clipboard_data(w.get(), mime, sizeof mime, &len), nullptr);

  // Text types go to the text clipboard, up to the first NUL.
  mox_win_set_clipboard_data(w.get(), "text/plain", "ab\0cd", 5);
  EXPECT_EQ(mox_win_get_clipboard(w.get(), buf, sizeof buf), 2u);
  EXPECT_STREQ(buf, "ab");
  // A null type is treated as text. The two calls after the check then have no room to write to,
  // and return 0 although "xyz" is held.
  mox_win_set_clipboard_data(w.get(), nullptr, "xyz", 3);
  EXPECT_EQ(mox_win_get_clipboard(w.get(), buf, sizeof buf), 3u);
  EXPECT_EQ(mox_win_get_clipboard(w.get(), nullptr, 5), 0u);
  EXPECT_EQ(mox_win_get_clipboard(w.get(), buf, 0), 0u);
}

TEST(WindowHeadless, NullWindow) {
  mox_win_ev_t ev{};
  char buf[8];
  // Set to 1 so that the check below can tell a written 0 from an untouched value.
  size_t len = 1;
  EXPECT_EQ(mox_win_poll_event(nullptr, &ev), 0);
  EXPECT_EQ(mox_win_get_clipboard(nullptr, buf, sizeof buf), 0u);
  EXPECT_EQ(mox_win_get_clipboard_data(nullptr, buf, sizeof buf, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(mox_win_take_drop_path(nullptr, 0, buf, sizeof buf), 0u);
  EXPECT_EQ(mox_win_take_text_input(nullptr, 0, buf, sizeof buf), 0u);
  EXPECT_EQ(mox_win_text_input_active(nullptr), 0);
  EXPECT_EQ(mox_win_load_font_file(nullptr, 0, ":builtin"), -1);
  mox_win_set_clipboard(nullptr, "x");
  mox_win_set_clipboard_data(nullptr, "image/png", "x", 1);
  mox_win_inject_text_input(nullptr, "x");
}

TEST(WindowHeadless, DpiScaleFromTheHorizontalSizes) {
  using mox_native_detail::dpi_scale_for;
  // The scale is physical over logical width, held between 1 and 4: 4000 / 800 = 5 becomes 4 and
  // 400 / 800 = 0.5 becomes 1. A logical width of 0 gives 1 and no division.
  struct Case {
    int logical, phys;
    float want;
  } cases[] = {{800, 800, 1.0f}, {800, 1600, 2.0f}, {800, 1200, 1.5f}, {800, 4000, 4.0f}, {800, 400, 1.0f}, {0, 500, 1.0f}};
  for (const auto& c : cases) EXPECT_EQ(dpi_scale_for(c.logical, c.phys), c.want) << c.logical << " -> " << c.phys;
}

TEST(WindowHeadless, WindowedOpenWithoutADisplayFailsCleanly) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // Naming the driver keeps SDL from falling back to one that needs no display, which would let
  // the open succeed.
  setenv("SDL_VIDEODRIVER", "x11", 1);
  EXPECT_EQ(mox_win_open("no display", 100, 100, 0), nullptr);
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "what was started is stopped again";
  // The environment is shared by the whole process, so the forced driver must not reach later
  // tests.
  unsetenv("SDL_VIDEODRIVER");
}
