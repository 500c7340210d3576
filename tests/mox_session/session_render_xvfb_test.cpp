// The same desktop frame presented in a real window on a virtual X server (Xvfb, GPU driver
// lavapipe) and captured from the screen with xwd: the capture is kept beside the test and a pixel
// of the top bar and one of the strip background are checked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "mox_session/session_render.hpp"
#include "mox_session/session_state.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

using namespace Session_state;
using Session_theme::Token;
namespace kt = mox_workspace::Kesti_text;
namespace fs = std::filesystem;

constexpr const char* display = ":87";

struct Xvfb {
  pid_t pid = -1;
  Xvfb() {
    pid = fork();
    if (pid == 0) {
      execlp("Xvfb", "Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists(std::string("/tmp/.X11-unix/X") + (display + 1)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Xvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// How many pixels of a region of an image file have the colour 0xRRGGBB, read through ImageMagick.
int count_colour(const std::string& file, int x, int y, int w, int h, uint32_t rgb) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "#%06X", rgb & 0xffffff);
  std::string cmd = "convert '" + file + "' -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                    std::to_string(x) + "+" + std::to_string(y) + " -depth 8 txt:- | grep -c '" + hex + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[64];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return std::atoi(out.c_str());
}

TEST(SessionRenderXvfb, FramePresentedInARealWindowAndCaptured) {
  Xvfb x;
  ASSERT_GT(x.pid, 0);
  setenv("DISPLAY", display, 1);
  unsetenv("SDL_VIDEODRIVER");
  unsetenv("WAYLAND_DISPLAY");
  auto opened = Mox_native::native_ops().open_window("mox", 1520, 900, false);
  if (!opened) GTEST_SKIP() << "no window on the virtual display";
  SessionState st;
  st.ops = &Mox_native::native_ops();
  st.win = *opened;
  st.ws = *Layout::create(1520.0, 832.0);
  st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
  for (int i = 0; i < 4; ++i)
    spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Custom{370}, "FILE", PanelAccent::Neutral, PanelMode::Mono,
                "/w/f" + std::to_string(i) + ".c | ", "int x;\n", false);
  st.ws.camera.x = st.ws.camera.target_x = 0;
  const auto pal = Session_theme::dark_palette;
  const auto fsc = Session_theme::compute_font_scale(0, Mox_session::Win{*st.ops, st.win});
  // A few frames, so the window is mapped and the last one is on screen.
  for (int i = 0; i < 5; ++i) {
    while (st.ops->poll_event(st.win)) {
    }
    Session_render::render_frame(st, 1520, 900, fsc, pal, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string xwd = (fs::current_path() / "session_render_frame_xvfb.xwd").string();
  const std::string png = (fs::current_path() / "session_render_frame_xvfb.png").string();
  ASSERT_EQ(std::system(("xwd -root -display " + std::string(display) + " -silent -out '" + xwd + "'").c_str()), 0);
  ASSERT_EQ(std::system(("convert '" + xwd + "' '" + png + "'").c_str()), 0);
  EXPECT_TRUE(fs::file_size(png) > 1000);
  // Wherever the window manager-less server put the window, its top bar and the panel bodies show.
  EXPECT_GT(count_colour(png, 0, 0, 1600, 1000, uint32_t(pal[Token::bg_window]) >> 8), 1520 * 20);
  EXPECT_GT(count_colour(png, 0, 0, 1600, 1000, uint32_t(pal[Token::bg_panel]) >> 8), 100 * 100);
  st.win = {};
}

}  // namespace
