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
#include "xvfb_server.hpp"
#include "test_paths.hpp"

namespace {

using namespace Session_state;
using Session_theme::Token;
namespace kt = mox_workspace::Kesti_text;
namespace fs = std::filesystem;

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
  Xvfb_test::Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  setenv("DISPLAY", x.display.c_str(), 1);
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
  const std::string xwd = (fs::path(MOX_BINARY_DIR) / "tests" / "session_render_frame_xvfb.xwd").string();
  const std::string png = (fs::path(MOX_BINARY_DIR) / "tests" / "session_render_frame_xvfb.png").string();
  const uint32_t window_rgb = uint32_t(pal[Token::bg_window]) >> 8, panel_rgb = uint32_t(pal[Token::bg_panel]) >> 8;
  // Frames until the window is mapped and the last one is on screen: a loaded machine can take a
  // while to show the first, so the capture is repeated until it shows the desktop or time is up.
  int window_px = 0, panel_px = 0;
  for (int attempt = 0; attempt < 40 && (window_px <= 1520 * 20 || panel_px <= 100 * 100); ++attempt) {
    for (int i = 0; i < 3; ++i) {
      while (st.ops->poll_event(st.win)) {
      }
      Session_render::render_frame(st, 1520, 900, fsc, pal, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(std::system(("xwd -root -display " + x.display + " -silent -out '" + xwd + "'").c_str()), 0);
    ASSERT_EQ(std::system(("convert '" + xwd + "' '" + png + "'").c_str()), 0);
    // Wherever the window manager-less server put the window, its top bar and the panel bodies show.
    window_px = count_colour(png, 0, 0, 1600, 1000, window_rgb);
    panel_px = count_colour(png, 0, 0, 1600, 1000, panel_rgb);
  }
  EXPECT_TRUE(fs::file_size(png) > 1000);
  EXPECT_GT(window_px, 1520 * 20);
  EXPECT_GT(panel_px, 100 * 100);
  st.win = {};
}

}  // namespace
