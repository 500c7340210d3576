// The real window under a private X server (Xvfb, started by each test on a display it picks itself):
// presented frames seen by a screenshot, SDL events translated into the window's records, the clipboard.
#include "desktop_win.hpp"
#include "mox_native/mox_desktop_win.hpp"
#include "mox_native/win_internal.hpp"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include "test_paths.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// runs with the test's own environment.
extern char** environ;

namespace {

// Owns one server process. The constructor blocks until the server has reported its display or has
// gone away, and display() stays empty on any failure, which is what SetUp checks.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, the pipe's write end becomes descriptor 3, the number that -displayfd names in
    // the arguments below.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    // These pointers lead into the strings of args, so args must stay alive and unchanged until
    // the spawn has returned. The null entry ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its write end before reading. With it still open, a server that died
    // early would never cause an end of file and the read loop would hang.
    close(fds[1]);
    // Xvfb writes the display number it chose once it accepts connections.
    std::string num;
    // The number is read byte by byte up to the newline. End of file also ends the loop, leaving
    // num empty if nothing was written.
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    // A server that writes "7" and a newline gives ":7".
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() {
    // The test for a positive pid matters: kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child, so no zombie is left and the server is gone before the next test
      // starts its own.
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

using Mox_native_test::Win;

// Gives each test its own server and a 200 x 150 window with an emptied event queue, so that
// records seen later come from the test's own actions.
class WindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    // Both variables must be set before the window is opened, because SDL chooses its driver and
    // connects to the display at that point. The last argument replaces values already set, such
    // as a developer's real display.
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    win_.reset(mox_win_open("mox test", 200, 150, 0));
    ASSERT_TRUE(win_) << SDL_GetError();
    // X handles window requests asynchronously. This waits for the pending ones before the
    // start-up events are thrown away.
    SDL_SyncWindow(win_->sdl_win);
    drain();
  }

  // Start-up events (exposure, focus, the first size) are not part of what a test checks.
  void drain() {
    mox_win_ev_t ev;
    // One empty poll doesn't prove that the server has finished, so the queue is emptied 20 times
    // with 5 ms between, about 100 ms in total.
    for (int i = 0; i < 20; ++i) {
      while (mox_win_poll_event(win_.get(), &ev)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Takes what is available now and doesn't wait. That is enough for events pushed with
  // SDL_PushEvent; tests that depend on the X server call it in a loop with pauses.
  std::vector<mox_win_ev_t> poll_all() {
    std::vector<mox_win_ev_t> out;
    mox_win_ev_t ev;
    while (mox_win_poll_event(win_.get(), &ev)) out.push_back(ev);
    return out;
  }

  // Declared before win_, and members are destroyed in reverse order, so the window is closed
  // while its server still runs.
  Xvfb xvfb_;
  Win win_;
};

// Returns the command's standard output, NUL bytes included, since it appends by length. The exit
// status is dropped and a failed popen gives an empty string, so the caller has to check the size
// of the result.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Sets the event type and the down flag from the same argument so that they can't disagree. Fields
// not set here stay zero.
SDL_Event key_event(bool down, SDL_Keycode key, SDL_Scancode sc, SDL_Keymod mod) {
  SDL_Event e{};
  e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  e.key.key = key;
  e.key.scancode = sc;
  e.key.mod = mod;
  e.key.down = down;
  return e;
}

// Compares all nine fields, so a field left out of an expected record, and therefore zero, is
// checked to be zero.
bool same(const mox_win_ev_t& a, const mox_win_ev_t& b) {
  return a.kind == b.kind && a.x == b.x && a.y == b.y && a.dx == b.dx && a.dy == b.dy && a.code == b.code &&
         a.ch == b.ch && a.buttons == b.buttons && a.mods == b.mods;
}

std::string show(const mox_win_ev_t& e) {
  // Nine numbers of at most 11 characters and 46 characters of labels make 145, so the text fits
  // with its final NUL.
  char buf[160];
  std::snprintf(buf, sizeof buf, "{kind %d x %d y %d dx %d dy %d code %d ch %d buttons %d mods %d}", e.kind, e.x, e.y,
                e.dx, e.dy, e.code, e.ch, e.buttons, e.mods);
  return buf;
}

}  // namespace

TEST_F(WindowX11, OpensAWindowAndPresentsFrames) {
  EXPECT_FALSE(win_->headless);
  EXPECT_TRUE(win_->sdl_inited);
  EXPECT_TRUE(win_->surface);
  EXPECT_TRUE(mox_win_text_input_active(win_.get()));
  int w = 0, h = 0;
  mox_win_dimensions(win_.get(), &w, &h);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 150);
  // At scale 1 logical and physical pixels coincide, which lets the screenshot below be indexed
  // with drawing coordinates.
  EXPECT_EQ(win_->dpi_scale, 1.0f);
  EXPECT_STREQ(SDL_GetWindowTitle(win_->sdl_win), "mox test");

  // The same picture is drawn each time, so the screenshot doesn't depend on which of the three
  // frames is showing. Polling between frames keeps SDL's event handling going.
  for (int frame = 0; frame < 3; ++frame) {
    // The clear colour is 0xRRGGBB, while the shapes take 0xRRGGBBAA: 0xFF0000FF below is opaque
    // red.
    mox_win_clear(win_.get(), 0x204080);
    mox_win_fill_round_rect(win_.get(), 20, 20, 60, 40, 0, 0xFF0000FF, 0);
    // The square covers x 100 to 179 and y 20 to 99, so (140, 60) samples its fill and (140, 20)
    // its top border. The corner pixel (100, 20) is about 14 pixels from the arc's centre near
    // (110, 30), beyond the radius of 10, and must keep the background.
    mox_win_fill_round_rect(win_.get(), 100, 20, 80, 80, 10, 0x00FF00FF, 0xFFFFFFFF);
    mox_win_draw_text_sized(win_.get(), MOX_FONT_SANS, 16, 20, 110, 0, 0xFFFFFFFF, "frame");
    mox_win_present(win_.get());
    poll_all();
  }
  SDL_SyncWindow(win_->sdl_win);

  auto dir = std::filesystem::path(MOX_BINARY_DIR) / "tests" / "artifacts";
  std::filesystem::create_directories(dir);
  auto png = dir / "window_x11_frame.png";
  // A picture left by an earlier run would satisfy the existence check below, so it is removed
  // first.
  std::filesystem::remove(png);
  // The screenshot tool needs the X server's own window number, which SDL exposes as a window
  // property; 0 is the fallback if the property is absent.
  long xid = long(SDL_GetNumberProperty(SDL_GetWindowProperties(win_->sdl_win), SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
  std::string shot = "xwd -silent -display " + xvfb_.display() + " -id " + std::to_string(xid) + " | convert xwd:- " +
                     png.string();
  // The shell reports the status of the last command in the pipe, the conversion. The checks of
  // the file and of its pixel count follow for that reason too.
  ASSERT_EQ(std::system(shot.c_str()), 0) << shot;
  ASSERT_TRUE(std::filesystem::exists(png));
  std::string raw = run("convert " + png.string() + " -depth 8 rgb:-");
  // Raw output has no header and three bytes a pixel: 200 * 150 * 3 = 90,000.
  ASSERT_EQ(raw.size(), size_t(200 * 150 * 3));
  auto px = [&](int x, int y) {
    // Pixel (5, 5) starts at byte (5 * 200 + 5) * 3 = 3015. The cast to unsigned keeps 0x80 from
    // being read as a negative char.
    const auto* p = reinterpret_cast<const uint8_t*>(&raw[size_t(y * 200 + x) * 3]);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(px(5, 5), (std::array<int, 3>{0x20, 0x40, 0x80})) << "background";
  EXPECT_EQ(px(50, 40), (std::array<int, 3>{255, 0, 0})) << "rectangle";
  EXPECT_EQ(px(140, 60), (std::array<int, 3>{0, 255, 0})) << "rounded fill";
  EXPECT_EQ(px(140, 20), (std::array<int, 3>{255, 255, 255})) << "border ring";
  EXPECT_EQ(px(100, 20), (std::array<int, 3>{0x20, 0x40, 0x80})) << "cut corner";
}

TEST_F(WindowX11, ResizingQueuesTheNewLogicalSize) {
  // A size event that changes nothing queues nothing.
  SDL_Event e{};
  e.type = SDL_EVENT_WINDOW_RESIZED;
  e.window.windowID = SDL_GetWindowID(win_->sdl_win);
  // The window is still 200 x 150. An empty result shows that the 999 x 999 carried by the event
  // is not taken as the new size.
  e.window.data1 = 999;
  e.window.data2 = 999;
  ASSERT_TRUE(SDL_PushEvent(&e));
  EXPECT_TRUE(poll_all().empty());

  SDL_SetWindowSize(win_->sdl_win, 300, 220);
  SDL_SyncWindow(win_->sdl_win);
  std::vector<mox_win_ev_t> got;
  // The server's answer may come late, so this tries up to 100 times, 10 ms apart, and stops at
  // the first batch that holds anything.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = poll_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SDL reports one resize through more than one event type, yet a single record must come out.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, MOX_WIN_EV_RESIZE);
  EXPECT_EQ(got[0].x, 300);
  EXPECT_EQ(got[0].y, 220);
  EXPECT_EQ(win_->phys_w, 300);
  // The clip rectangle has to follow the new size, or drawing would stay confined to the old 200 x
  // 150 area.
  EXPECT_EQ(win_->clip_x1, 300);
  EXPECT_EQ(win_->clip_y1, 220);
  mox_win_clear(win_.get(), 0);
  mox_win_present(win_.get());
}

TEST_F(WindowX11, SdlEventsArriveTranslated) {
  // One SDL event and the records it must turn into. An empty want means that the event must
  // produce nothing.
  struct Case {
    const char* what;
    SDL_Event in;
    std::vector<mox_win_ev_t> want;
  };
  auto ev = [](SDL_EventType t) {
    SDL_Event e{};
    e.type = t;
    return e;
  };
  SDL_Event motion = ev(SDL_EVENT_MOUSE_MOTION);
  // The expected numbers follow from rounding halves upwards: 10.4 gives 10, 20.5 gives 21, -1.5
  // gives -1 and 2.6 gives 3.
  motion.motion.x = 10.4f;
  motion.motion.y = 20.5f;
  motion.motion.xrel = -1.5f;
  motion.motion.yrel = 2.6f;
  // Left is 1 and right is 4, so the record holds 5. The extra bit 0x10 belongs to a button beyond
  // the first three and must be masked out.
  motion.motion.state = SDL_BUTTON_LMASK | SDL_BUTTON_RMASK | 0x10;
  SDL_Event down = ev(SDL_EVENT_MOUSE_BUTTON_DOWN);
  // Button 2 sets bit 1 of the held mask, so both code and buttons are expected to be 2.
  down.button.button = 2;
  down.button.x = 5.6f;
  down.button.y = 7.0f;
  SDL_Event up = ev(SDL_EVENT_MOUSE_BUTTON_UP);
  up.button.button = 3;
  up.button.x = 1.0f;
  up.button.y = 2.0f;
  SDL_Event side = ev(SDL_EVENT_MOUSE_BUTTON_DOWN);
  side.button.button = 4;
  SDL_Event wheel = ev(SDL_EVENT_MOUSE_WHEEL);
  // A wheel step is worth 90 units and the vertical sign turns round: 0.5 gives 45 across and 1.0
  // gives -90 down.
  wheel.wheel.x = 0.5f;
  wheel.wheel.y = 1.0f;
  wheel.wheel.mouse_x = 30.5f;
  wheel.wheel.mouse_y = 40.2f;
  SDL_Event flipped = wheel;
  flipped.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  SDL_Event tiny = wheel;
  // 0.001 * 90 is 0.09, which rounds to 0 on both axes, and a scroll by nothing is not reported.
  tiny.wheel.x = 0.001f;
  tiny.wheel.y = -0.001f;
  SDL_Event text = ev(SDL_EVENT_TEXT_INPUT);
  // Five characters in six bytes, since the accented letter takes two in UTF-8. The event holds
  // just the pointer, so the text must live until it is polled; a literal does.
  text.text.text = "h\xC3\xA9llo";
  SDL_Event empty_text = ev(SDL_EVENT_TEXT_INPUT);
  empty_text.text.text = "";
  SDL_Event drop = ev(SDL_EVENT_DROP_FILE);
  drop.drop.data = "/tmp/dropped file.txt";
  drop.drop.x = 12.5f;
  drop.drop.y = 8.49f;

  // Expected fields run kind, x, y, dx, dy, code, ch, buttons, mods. Named keys fill code and
  // leave ch at 0; printable keys do the opposite. Shift picks the US layout's symbol, as 2 gives
  // '@', while Ctrl with Shift keeps 'a' in lower case. Caps Lock changes letters but not digits
  // and is no modifier in the record. The right GUI key counts as Alt. Slot numbers for text and
  // drops are read from the window here, before anything is pushed.
  const Case cases[] = {
      {"quit", ev(SDL_EVENT_QUIT), {{MOX_WIN_EV_QUIT}}},
      {"close requested", ev(SDL_EVENT_WINDOW_CLOSE_REQUESTED), {{MOX_WIN_EV_QUIT}}},
      {"motion", motion, {{MOX_WIN_EV_MOUSE_MOVE, 10, 21, -1, 3, 0, 0, 5, 0}}},
      {"middle down", down, {{MOX_WIN_EV_MOUSE_DOWN, 6, 7, 0, 0, 2, 0, 2, 0}}},
      {"right up", up, {{MOX_WIN_EV_MOUSE_UP, 1, 2, 0, 0, 3, 0, 0, 0}}},
      {"button 4 ignored", side, {}},
      {"wheel", wheel, {{MOX_WIN_EV_SCROLL, 31, 40, 45, -90, 0, 0, 0, 0}}},
      {"flipped wheel", flipped, {{MOX_WIN_EV_SCROLL, 31, 40, -45, 90, 0, 0, 0, 0}}},
      {"tiny wheel dropped", tiny, {}},
      {"return", key_event(true, SDLK_RETURN, SDL_SCANCODE_RETURN, 0), {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 1006}}},
      {"keypad enter", key_event(true, SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER, 0), {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 1006}}},
      {"ctrl escape", key_event(true, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, SDL_KMOD_LCTRL),
       {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 1007, 0, 0, MOX_MOD_CTRL}}},
      {"shift tab", key_event(true, SDLK_TAB, SDL_SCANCODE_TAB, SDL_KMOD_LSHIFT),
       {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 1008, 0, 0, MOX_MOD_SHIFT}}},
      {"left up", key_event(false, SDLK_LEFT, SDL_SCANCODE_LEFT, 0), {{MOX_WIN_EV_KEY_UP, 0, 0, 0, 0, 1001}}},
      {"f1", key_event(true, SDLK_F1, SDL_SCANCODE_F1, SDL_KMOD_RGUI),
       {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 1014, 0, 0, MOX_MOD_ALT}}},
      {"delete", key_event(true, SDLK_DELETE, SDL_SCANCODE_DELETE, 0), {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 1013}}},
      {"ctrl c", key_event(true, SDLK_C, SDL_SCANCODE_C, SDL_KMOD_RCTRL),
       {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 0, 'c', 0, MOX_MOD_CTRL}}},
      {"ctrl shift a", key_event(true, SDLK_A, SDL_SCANCODE_A, SDL_Keymod(SDL_KMOD_LCTRL | SDL_KMOD_LSHIFT)),
       {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 0, 'a', 0, MOX_MOD_CTRL | MOX_MOD_SHIFT}}},
      {"a", key_event(true, SDLK_A, SDL_SCANCODE_A, 0), {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 0, 'a'}}},
      {"shift 2", key_event(true, SDLK_2, SDL_SCANCODE_2, SDL_KMOD_LSHIFT),
       {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 0, '@', 0, MOX_MOD_SHIFT}}},
      {"shift slash", key_event(true, SDLK_SLASH, SDL_SCANCODE_SLASH, SDL_KMOD_RSHIFT),
       {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 0, '?', 0, MOX_MOD_SHIFT}}},
      {"caps a", key_event(true, SDLK_A, SDL_SCANCODE_A, SDL_KMOD_CAPS), {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 0, 'A'}}},
      {"caps 1", key_event(true, SDLK_1, SDL_SCANCODE_1, SDL_KMOD_CAPS), {{MOX_WIN_EV_KEY, 0, 0, 0, 0, 0, '1'}}},
      {"alt x up", key_event(false, SDLK_X, SDL_SCANCODE_X, SDL_KMOD_LALT),
       {{MOX_WIN_EV_KEY_UP, 0, 0, 0, 0, 0, 'x', 0, MOX_MOD_ALT}}},
      {"f5 has no character", key_event(true, SDLK_F5, SDL_SCANCODE_F5, 0), {}},
      {"text", text, {{MOX_WIN_EV_TEXT_INPUT, 0, 0, 0, 0, int32_t(win_->text_next_slot % 16)}}},
      {"empty text", empty_text, {}},
      {"drop", drop, {{MOX_WIN_EV_DROP_FILE, 13, 8, 0, 0, int32_t(win_->drop_next_slot % 16)}}},
  };
  for (const auto& c : cases) {
    // SDL_PushEvent takes a pointer to a mutable event, and the table is const.
    SDL_Event e = c.in;
    win_->buttons = 0;  // each case on its own, no button held before it
    ASSERT_TRUE(SDL_PushEvent(&e)) << c.what;
    auto got = poll_all();
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(same(got[i], c.want[i])) << c.what << ": got " << show(got[i]) << " want " << show(c.want[i]);
  }
  char buf[64];
  // The length returned leaves out the final NUL. Slot 0 is the one used, as this is the window's
  // first text.
  EXPECT_EQ(mox_win_take_text_input(win_.get(), 0, buf, sizeof buf), 6u);
  EXPECT_STREQ(buf, "h\xC3\xA9llo");
  EXPECT_EQ(mox_win_take_text_input(win_.get(), 0, buf, sizeof buf), 0u) << "a slot is emptied by a take";
  EXPECT_EQ(mox_win_take_drop_path(win_.get(), 0, buf, 5), 4u) << "cut to the capacity";
  EXPECT_STREQ(buf, "/tmp");
  // The shortened take above emptied the slot as well, so the rest of the path can't be fetched
  // afterwards.
  EXPECT_EQ(mox_win_take_drop_path(win_.get(), 0, buf, sizeof buf), 0u);
}

// A chord pressed faster than a frame arrives in one pump; every event still carries the buttons
// held at its own moment, not those at the end of the batch.
TEST_F(WindowX11, ButtonsOfAChordPumpedAtOnceAreEachEventsOwn) {
  auto button = [](SDL_EventType t, int b) {
    SDL_Event e{};
    e.type = t;
    e.button.button = Uint8(b);
    return e;
  };
  SDL_Event sweep{};
  sweep.type = SDL_EVENT_MOUSE_MOTION;
  sweep.motion.state = SDL_BUTTON_LMASK;
  // The held mask goes 1 after the first press, 1 during the move, 1 | 2 = 3 after the second
  // press, then 1 and 0 as the buttons are released.
  SDL_Event batch[] = {button(SDL_EVENT_MOUSE_BUTTON_DOWN, 1), sweep, button(SDL_EVENT_MOUSE_BUTTON_DOWN, 2),
                       button(SDL_EVENT_MOUSE_BUTTON_UP, 2), button(SDL_EVENT_MOUSE_BUTTON_UP, 1)};
  // The whole batch is pushed before the first poll, which is what makes it arrive in one pump.
  for (auto& e : batch) ASSERT_TRUE(SDL_PushEvent(&e));
  std::vector<int> held;
  for (const auto& e : poll_all()) held.push_back(e.buttons);
  EXPECT_EQ(held, (std::vector<int>{1, 1, 3, 1, 0}));
}

TEST_F(WindowX11, SeventeenDropsReuseTheFirstSlot) {
  std::vector<std::string> paths;
  // The events keep pointers into these strings, so the vector is filled first and outlives the
  // polling.
  for (int i = 0; i < 17; ++i) paths.push_back("/tmp/drop-" + std::to_string(i));
  for (const auto& p : paths) {
    SDL_Event e{};
    e.type = SDL_EVENT_DROP_FILE;
    e.drop.data = p.c_str();
    ASSERT_TRUE(SDL_PushEvent(&e));
  }
  auto got = poll_all();
  ASSERT_EQ(got.size(), 17u);
  // There are 16 slots, and drop number 16 lands in 16 % 16 = 0. No record is lost, but the first
  // one now refers to the path of the last.
  EXPECT_EQ(got[0].code, 0);
  EXPECT_EQ(got[16].code, 0);
  char buf[64];
  ASSERT_GT(mox_win_take_drop_path(win_.get(), 0, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "/tmp/drop-16");
  ASSERT_GT(mox_win_take_drop_path(win_.get(), 15, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "/tmp/drop-15");
  // A slot number outside 0 to 15 gives nothing; it is not wrapped to slot 0 or 15.
  EXPECT_EQ(mox_win_take_drop_path(win_.get(), 16, buf, sizeof buf), 0u);
  EXPECT_EQ(mox_win_take_drop_path(win_.get(), -1, buf, sizeof buf), 0u);
}

TEST_F(WindowX11, ClipboardTextAndMimeData) {
  mox_win_set_clipboard(win_.get(), "copied text");
  char buf[64];
  EXPECT_EQ(mox_win_get_clipboard(win_.get(), buf, sizeof buf), 11u);
  EXPECT_STREQ(buf, "copied text");
  // Setting the clipboard also fills X's primary selection, the one pasted with the middle button.
  // SDL allocates this copy, so SDL_free releases it.
  char* primary = SDL_GetPrimarySelectionText();
  EXPECT_STREQ(primary, "copied text");
  SDL_free(primary);
  // Capacity 5 leaves room for four bytes and the NUL. Unlike a slot, the clipboard still has its
  // text after a read.
  EXPECT_EQ(mox_win_get_clipboard(win_.get(), buf, 5), 4u);
  EXPECT_STREQ(buf, "copi");

  char mime[96];
  size_t len = 0;
  // The caller owns the returned buffer and releases it with std::free. Its size comes back in
  // len, which must be used because image data can contain NULs.
  void* data = mox_win_get_clipboard_data(win_.get(), mime, sizeof mime, &len);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(mime, "text/plain");
  EXPECT_EQ(std::string(static_cast<char*>(data), len), "copied text");
  std::free(data);

  // The explicit lengths keep the NUL bytes that would otherwise end the literal early.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR-rest-of-image", 21);
  mox_win_set_clipboard_data(win_.get(), "image/png", png.data(), png.size());
  EXPECT_TRUE(SDL_HasClipboardData("image/png"));
  data = mox_win_get_clipboard_data(win_.get(), mime, sizeof mime, &len);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(mime, "image/png");
  EXPECT_EQ(std::string(static_cast<char*>(data), len), png);
  std::free(data);
  EXPECT_EQ(mox_win_get_clipboard(win_.get(), buf, sizeof buf), 0u) << "data replaces the text";

  // The type follows the bytes, not the announcement.
  mox_win_set_clipboard_data(win_.get(), "image/png", "BM\x01\x02", 4);
  data = mox_win_get_clipboard_data(win_.get(), mime, sizeof mime, &len);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(mime, "image/bmp");
  std::free(data);

  // An image type further down the clipboard's own list is still found.
  mox_win_set_clipboard_data(win_.get(), "image/x-portable-anymap", "P6 1 1 255\n\0\0\0", 14);
  data = mox_win_get_clipboard_data(win_.get(), mime, 6, &len);
  ASSERT_NE(data, nullptr);
  // A capacity of 6 cuts the type's name to five characters and the NUL, while the data still
  // arrives with its full 14 bytes.
  EXPECT_STREQ(mime, "image");
  EXPECT_EQ(len, 14u);
  std::free(data);

  // Text data stops at its first NUL.
  mox_win_set_clipboard_data(win_.get(), "text/plain;charset=utf-8", "abc\0def", 7);
  EXPECT_EQ(mox_win_get_clipboard(win_.get(), buf, sizeof buf), 3u);
  EXPECT_STREQ(buf, "abc");
}

// Real key presses through the X server (XTEST via xdotool) and the server's own keymap.
TEST_F(WindowX11, TypedKeysThroughTheXServer) {
  long xid = long(SDL_GetNumberProperty(SDL_GetWindowProperties(win_->sdl_win), SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
  // The X server sends keys to the focused window, and --sync waits until the focus has really
  // moved before the four chords are typed.
  std::string cmd = "xdotool windowfocus --sync " + std::to_string(xid) + " key ctrl+c shift+2 a Escape";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<mox_win_ev_t> keys;
  std::vector<std::string> texts;
  for (int i = 0; i < 200 && keys.size() < 4; ++i) {
    for (const auto& e : poll_all()) {
      if (e.kind == MOX_WIN_EV_KEY) keys.push_back(e);
      if (e.kind == MOX_WIN_EV_TEXT_INPUT) {
        // The text is taken as soon as its record is seen, because a slot is used again after 16
        // texts.
        char buf[64];
        size_t n = mox_win_take_text_input(win_.get(), e.code, buf, sizeof buf);
        texts.emplace_back(buf, n);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  poll_all();
  ASSERT_EQ(keys.size(), 4u) << "modifier keys themselves give no key events";
  EXPECT_EQ(keys[0].ch, 'c');
  EXPECT_EQ(keys[0].mods, MOX_MOD_CTRL);
  EXPECT_EQ(keys[1].ch, '@');
  EXPECT_EQ(keys[1].mods, MOX_MOD_SHIFT);
  EXPECT_EQ(keys[2].ch, 'a');
  EXPECT_EQ(keys[2].mods, 0);
  EXPECT_EQ(keys[3].code, MOX_KEY_ESCAPE);
  EXPECT_EQ(keys[3].ch, 0);
  // Ctrl+C and Escape give key records but no text. Escape comes last, so both texts have arrived
  // by the time the fourth key ends the loop.
  EXPECT_EQ(texts, (std::vector<std::string>{"@", "a"}));
}
